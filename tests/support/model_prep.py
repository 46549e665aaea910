"""The training run's data preparation as `run_model` sets it up: the scaler, loss and weight
operations from the run's settings, and `prepare`, which splits, scales and weights a long table."""
import ravelquist._ext as rq


def setup_ops(params):
    fit_x, scale_x = rq.scaler.setup_scaler(params["X_scaler_sub_params"])
    fit_y, scale_y = rq.scaler.setup_scaler(params["y_scaler_sub_params"])
    training, count, init, feval, loss, signals = rq.loss.setup_loss(params["training_sub_params"],
                                                                     params["loss_sub_params"])
    weight = rq.weight.setup_weight(params["weight_sub_params"])
    return training, fit_x, scale_x, fit_y, scale_y, init, weight, feval, loss, signals


def prepare(df, params, ret_col="ret-300", decay=("ret_decay-300,0.5", "ret_decay-300,0.9")):
    last, first = rq.model.resolve_sample_ts(params["sample_split_date"])
    training, fit_x, scale_x, fit_y, scale_y, init, weight, feval, *_ = setup_ops(params)
    features = [c for c in df.columns if "|" in c]
    return rq.model.prepare_data_and_models(df, features, ret_col, list(decay), last, first, params["num_boost_round"],
                                            params["log_evaluation_period"], training, fit_x, scale_x, fit_y, scale_y,
                                            init, weight, feval)
