#include "core/families/graph.h"

#include <algorithm>
#include <string_view>
#include <utility>

namespace rq::core::families {

Tab own_table(std::vector<double>&& values) {
    // a table without rows still has a buffer: a null one reads as an absent argument
    if (values.capacity() == 0) values.reserve(1);
    auto holder = std::make_shared<std::vector<double>>(std::move(values));
    return Tab(holder, holder->data());
}

Tab blank_table(std::size_t size, double*& out) {
    std::shared_ptr<double[]> values = std::make_shared_for_overwrite<double[]>(size);
    out = values.get();
    return Tab(values, out);
}

namespace {

// What the table library says when a table without rows is asked for its first row.
constexpr const char* kNoFirstRow = "index 0 is out of bounds for axis 0 with size 0";

Node node(Op op) {
    Node n;
    n.op = op;
    return n;
}

Ex binary(Op op, Ex a, Ex b) {
    Node n = node(op);
    n.args = {a.id, b.id};
    return a.g->add(std::move(n));
}

Ex with_scalar(Op op, Ex a, double s) {
    Node n = node(op);
    n.args = {a.id};
    n.scalar = s;
    return a.g->add(std::move(n));
}

Ex unary(Op op, Ex a) {
    Node n = node(op);
    n.args = {a.id};
    return a.g->add(std::move(n));
}

}  // namespace

Ex operator+(Ex a, Ex b) { return binary(Op::Add, a, b); }
Ex operator-(Ex a, Ex b) { return binary(Op::Sub, a, b); }
Ex operator*(Ex a, Ex b) { return binary(Op::Mul, a, b); }
Ex operator/(Ex a, Ex b) { return binary(Op::Div, a, b); }
Ex operator+(Ex a, double s) { return with_scalar(Op::AddScalar, a, s); }
Ex operator*(Ex a, double s) { return with_scalar(Op::MulScalar, a, s); }
Ex operator*(double s, Ex a) { return with_scalar(Op::MulScalar, a, s); }
Ex operator/(Ex a, double s) { return with_scalar(Op::DivScalar, a, s); }
Ex operator-(double s, Ex a) { return with_scalar(Op::ScalarSub, a, s); }
Ex operator-(Ex a) { return with_scalar(Op::MulScalar, a, -1.0); }
Ex log(Ex a) { return unary(Op::Log, a); }
Ex exp(Ex a) { return unary(Op::Exp, a); }
Ex is_positive(Ex a) { return unary(Op::IsPositive, a); }
Ex is_negative(Ex a) { return unary(Op::IsNegative, a); }
Ex abs(Ex a) { return unary(Op::Abs, a); }
Ex fill_forward(Ex a) { return unary(Op::FillForward, a); }
Ex rise_level(Ex a) { return unary(Op::RiseLevel, a); }
Ex whole_interval(Ex running) { return unary(Op::Adjust, running); }
Ex shift_rows(Ex a, long rows) {
    Node n = node(Op::ShiftRows);
    n.args = {a.id};
    n.shift = rows;
    return a.g->add(std::move(n));
}

// ---- Builder ----------------------------------------------------------------------

Ex Builder::input(InputDecl::Kind kind, const char* raw) {
    g_.inputs.push_back(InputDecl{kind, market_, raw ? raw : ""});
    g_.input_block.push_back(block_);
    Node n = node(Op::Input);
    n.input = static_cast<int>(g_.inputs.size()) - 1;
    return g_.add(std::move(n));
}

Ex Builder::price() { return series("price"); }
Ex Builder::series(const char* name) { return input(InputDecl::Kind::Price, name); }
Ex Builder::done(const char* raw) { return input(InputDecl::Kind::Done, raw); }
Ex Builder::running(const char* raw) { return input(InputDecl::Kind::Running, raw); }
Ex Builder::flow(const char* raw) { return whole_interval(running(raw)); }
Ex Builder::row_time() { return g_.add(node(Op::RowTimeNs)); }

namespace {

void check_window(long window, std::string_view what) {
    if (window < 1)
        throw std::invalid_argument("only support windows of at least one merged interval (got " +
                                    std::to_string(window) + " for " + std::string(what) + ")");
}

}  // namespace

void Builder::require_window() const { check_window(p_.window, "the window parameter"); }

Ex Builder::stat(StatType type, long window, Ex x, Ex cx, Ex y, Ex cy, double q) {
    check_window(window, "the statistic " + std::string(rolling::type_name(type)));
    Node n = node(Op::Stat);
    n.stat = type;
    n.window = window;
    n.q = q;
    n.args = {x.id, (cx ? cx : x).id};
    if (y) n.args.push_back(y.id), n.args.push_back((cy ? cy : y).id);
    n.parts = static_cast<int>(rolling::result_count(type));
    return g_.add(std::move(n));
}

Ex Builder::pick(Ex tuple, int part) {
    Node n = node(Op::Pick);
    n.args = {tuple.id};
    n.part = part;
    return g_.add(std::move(n));
}

Ex Builder::kernel(TableKernel fn, const std::vector<Ex>& args, int parts) {
    Node n = node(Op::Kernel);
    for (const Ex& a : args) n.args.push_back(a.id);
    n.parts = parts;
    n.kernel = std::make_shared<const TableKernel>(std::move(fn));
    return g_.add(std::move(n));
}

Ex Builder::hours_fit(Ex y, Ex cy) {
    check_window(p_.window, "the statistic lr");
    Node n = node(Op::LinearFit);
    n.window = p_.window;
    n.args = {y.id, cy.id};
    n.parts = 3;
    return g_.add(std::move(n));
}

void Builder::out(std::string feature, Ex value, Naming naming) {
    const NameMarkets markets = market_ == Market::Own ? NameMarkets::Own : NameMarkets::Ref;
    g_.outputs.push_back(Output{std::move(feature), value.id, markets, block_, naming});
}

void Builder::out_pair(std::string feature, Ex value, Naming naming) {
    g_.outputs.push_back(Output{std::move(feature), value.id, NameMarkets::OwnRef, block_, naming});
}

// ---- Evaluator --------------------------------------------------------------------

namespace {

void fill_forward_column(const double* x, std::size_t rows, double* out) {
    double last = kNaN;
    for (std::size_t i = 0; i < rows; ++i) {
        if (!std::isnan(x[i])) last = x[i];
        out[i] = last;
    }
}

void rise_level_column(const double* x, std::size_t rows, double* out) {
    double level = kNaN;
    for (std::size_t i = 0; i < rows; ++i) {
        // a NaN on either side is no rise
        if (i > 0 && x[i] - x[i - 1] > 0) level = std::nearbyint(x[i]);  // ties to even
        out[i] = level;
    }
}

}  // namespace

Evaluator::Evaluator(const Graph& g, const Grid& grid, long merge_step)
    : g_(g), grid_(grid), merge_step_(merge_step), values_(g.nodes.size()), remaining_(g.nodes.size(), 0),
      computed_(g.nodes.size(), 0), input_node_(g.inputs.size(), -1) {
    for (std::size_t i = 0; i < g.nodes.size(); ++i) {
        for (int a : g.nodes[i].args) ++remaining_[a];
        if (g.nodes[i].op == Op::Input) input_node_[g.nodes[i].input] = static_cast<int>(i);
    }
    for (const auto& o : g.outputs) ++remaining_[o.node];
}

const Tab& Evaluator::value(int node) {
    if (values_[node].empty()) {
        computed_[node] = 1;
        const Node& n = g_.nodes[node];
        if (n.op == Op::Input) {
            if (!provider_) throw std::logic_error("family input read before it was supplied");
            values_[node] = {provider_(n.input)};
            return values_[node][0];
        }
        if (n.op == Op::Pick) {
            value(n.args[0]);
            Tab part = values_[n.args[0]][n.part];
            consume(n.args[0]);
            values_[node] = {std::move(part)};
        } else if (n.op == Op::Stat || n.op == Op::LinearFit || n.op == Op::Kernel) {
            std::vector<const double*> ptrs;
            for (int a : n.args) ptrs.push_back(value(a).get());
            std::vector<Tab> out;
            if (n.op == Op::Stat) {
                out = statistic(n, ptrs);
            } else if (n.op == Op::Kernel) {
                out = (*n.kernel)(grid_, ptrs);
            } else {
                out = hours_fit_tables(grid_, time_grid(), merge_step_, n.window, ptrs[0], ptrs[1]);
            }
            for (int a : n.args) consume(a);
            values_[node] = std::move(out);
        } else {
            Tab t = compute(node);
            values_[node] = {std::move(t)};
        }
    }
    return values_[node][0];
}

const rolling::TimeGrid& Evaluator::time_grid() {
    if (!time_grid_) {
        time_grid_ =
            rolling::make_time_grid(grid_.ts.data(), grid_.rows, static_cast<double>(grid_.dump_time_interval));
    }
    return *time_grid_;
}

// Every windowed value of a family: over completed intervals, the open one blended in.
std::vector<Tab> Evaluator::statistic(const Node& n, const std::vector<const double*>& args) {
    rolling::StatParams params;
    params.type = n.stat;
    params.merge_step = merge_step_;
    params.rolling_step = n.window;
    params.interpolate = true;
    if (!std::isnan(n.q)) params.q = n.q;
    params.nan_limit = grid_.nan_limit;
    rolling::validate(params);
    if (replacements_.statistic) return replacements_.statistic(params, args);
    const rolling::TimeGrid& grid = time_grid();
    auto view = [&](std::size_t i) {
        const double* p = i < args.size() ? args[i] : nullptr;
        return common::ConstView{p, p ? grid_.rows : 0, p ? grid_.cols : 0};
    };
    std::vector<Tab> out;
    for (common::Matrix<double>& t : rolling::calculate(params, grid, view(0), view(1), view(2), view(3))) {
        out.push_back(own_table(std::move(t.data)));
    }
    return out;
}

// Running sums of the open interval divided by the elapsed fraction of their interval.
Tab Evaluator::adjusted(const double* running) {
    if (replacements_.adjust) return replacements_.adjust(running);
    const std::size_t rows = grid_.rows, cols = grid_.cols;
    // The interval grid is anchored at the first row, which a table without rows does not have.
    if (rows == 0) throw std::out_of_range(kNoFirstRow);
    std::vector<double> out(grid_.size());
    std::vector<double> ts(rows);
    for (std::size_t i = 0; i < rows; ++i) ts[i] = static_cast<double>(grid_.ts[i]);
    const std::vector<double> factor =
        rolling::cumulative_factors(ts.data(), rows, ts[0], merge_step_, static_cast<double>(grid_.dump_time_interval));
    for (std::size_t j = 0; j < cols; ++j) {
        for (std::size_t i = 0; i < rows; ++i) out[j * rows + i] = running[j * rows + i] / factor[i];
    }
    return own_table(std::move(out));
}

void Evaluator::consume(int node) {
    if (--remaining_[node] <= 0) values_[node].clear();
}

// A table that only `held` (the caller's copy) and the node itself still hold, and no
// later consumer will read, can take the result in place. Inputs belong to the caller.
bool Evaluator::reusable(int node, const Tab& held) const {
    return g_.nodes[node].op != Op::Input && remaining_[node] == 1 && held.use_count() == 2;
}

Tab Evaluator::compute(int node) {
    const Node& n = g_.nodes[node];
    const std::size_t rows = grid_.rows, cols = grid_.cols, size = grid_.size();
    switch (n.op) {
        case Op::RowTimeNs: {
            std::vector<double> out(size);
            for (std::size_t i = 0; i < rows; ++i) {
                const double v = static_cast<double>(grid_.ts[i]);
                for (std::size_t j = 0; j < cols; ++j) out[j * rows + i] = v;
            }
            return own_table(std::move(out));
        }
        case Op::Adjust: {
            Tab a = value(n.args[0]);
            Tab r = adjusted(a.get());
            consume(n.args[0]);
            return r;
        }
        case Op::ShiftRows: {
            Tab a = value(n.args[0]);
            const double* x = a.get();
            std::vector<double> out(size);
            const std::size_t k = static_cast<std::size_t>(std::max(0L, n.shift));
            for (std::size_t j = 0; j < cols; ++j)
                for (std::size_t i = 0; i < rows; ++i) out[j * rows + i] = i >= k ? x[j * rows + i - k] : kNaN;
            consume(n.args[0]);
            return own_table(std::move(out));
        }
        case Op::FillForward:
        case Op::RiseLevel: {
            Tab a = value(n.args[0]);
            std::vector<double> out(size);
            for (std::size_t j = 0; j < cols; ++j) {
                const double* x = a.get() + j * rows;
                double* o = out.data() + j * rows;
                if (n.op == Op::FillForward) {
                    fill_forward_column(x, rows, o);
                } else {
                    rise_level_column(x, rows, o);
                }
            }
            consume(n.args[0]);
            return own_table(std::move(out));
        }
        default: break;
    }
    Tab result;
    double* out = nullptr;
    auto take_over = [&](int arg, const Tab& held) {
        if (out == nullptr && reusable(arg, held)) {
            result = held;
            out = const_cast<double*>(held.get());  // made by own_table: writable heap memory
        }
    };
    if (n.args.size() == 2) {
        Tab a = value(n.args[0]), b = value(n.args[1]);
        take_over(n.args[0], a);
        take_over(n.args[1], b);
        if (out == nullptr) {
            result = own_table(std::vector<double>(size));
            out = const_cast<double*>(result.get());
        }
        const double *x = a.get(), *y = b.get();
        switch (n.op) {
            case Op::Add:
                for (std::size_t i = 0; i < size; ++i) out[i] = x[i] + y[i];
                break;
            case Op::Sub:
                for (std::size_t i = 0; i < size; ++i) out[i] = x[i] - y[i];
                break;
            case Op::Mul:
                for (std::size_t i = 0; i < size; ++i) out[i] = x[i] * y[i];
                break;
            case Op::Div:
                for (std::size_t i = 0; i < size; ++i) out[i] = x[i] / y[i];
                break;
            default: throw std::logic_error("unknown binary operation");
        }
        consume(n.args[0]);
        consume(n.args[1]);
        return result;
    }
    Tab a = value(n.args[0]);
    take_over(n.args[0], a);
    if (out == nullptr) {
        result = own_table(std::vector<double>(size));
        out = const_cast<double*>(result.get());
    }
    const double* x = a.get();
    const double s = n.scalar;
    switch (n.op) {
        case Op::AddScalar:
            for (std::size_t i = 0; i < size; ++i) out[i] = x[i] + s;
            break;
        case Op::MulScalar:
            for (std::size_t i = 0; i < size; ++i) out[i] = x[i] * s;
            break;
        case Op::DivScalar:
            for (std::size_t i = 0; i < size; ++i) out[i] = x[i] / s;
            break;
        case Op::ScalarSub:
            for (std::size_t i = 0; i < size; ++i) out[i] = s - x[i];
            break;
        case Op::Log:
            for (std::size_t i = 0; i < size; ++i) out[i] = std::log(x[i]);
            break;
        case Op::Exp:
            for (std::size_t i = 0; i < size; ++i) out[i] = std::exp(x[i]);
            break;
        case Op::IsPositive:
            for (std::size_t i = 0; i < size; ++i) out[i] = x[i] > 0 ? 1.0 : 0.0;
            break;
        case Op::IsNegative:
            for (std::size_t i = 0; i < size; ++i) out[i] = x[i] < 0 ? 1.0 : 0.0;
            break;
        case Op::Abs:
            for (std::size_t i = 0; i < size; ++i) out[i] = std::fabs(x[i]);
            break;
        default: throw std::logic_error("unknown unary operation");
    }
    consume(n.args[0]);
    return result;
}

// A consumer that will never evaluate: a node nobody needs any more is never computed,
// and its own arguments lose that reader too.
void Evaluator::drop(int node) {
    if (--remaining_[node] > 0) return;
    if (computed_[node]) {
        values_[node].clear();
        return;
    }
    computed_[node] = 1;
    for (int a : g_.nodes[node].args) drop(a);
}

void Evaluator::run_block(int block, const std::function<void(const Output&, const double*)>& write,
                          const std::function<bool(const Output&)>& wanted) {
    if (g_.needs_first_row && grid_.rows == 0) throw std::out_of_range(kNoFirstRow);
    for (const auto& o : g_.outputs) {
        if (o.block != block) continue;
        if (wanted && !wanted(o)) {
            drop(o.node);
            continue;
        }
        Tab t = value(o.node);
        write(o, t.get());
        consume(o.node);
    }
}

}  // namespace rq::core::families
