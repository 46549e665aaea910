// Declarative feature families: a family describes, for one parameter list, the tables
// it reads, the formula graph over them and the features it writes; the evaluator
// (evaluator.h) runs any such description on one grid.
#pragma once

#include "core/common/numeric.h"
#include "core/common/time.h"
#include "core/families/look_back_rule.h"
#include "core/rolling/grid.h"
#include "core/rolling/statistics.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace rq::core::families {

using common::kNaN;
using rolling::StatType;

// Row labels and shape shared by every table of one family call, or of one chunk of its
// columns (column-major tables).
struct Grid {
    std::size_t rows = 0;
    std::size_t cols = 0;
    std::span<const std::int64_t> ts;                            // int64 nanosecond row labels
    long dump_time_interval = common::kDefaultDumpTimeInterval;  // seconds per raw row
    double nan_limit = common::kDefaultNanLimit;                 // largest missing fraction of a window
    std::size_t size() const { return rows * cols; }
};

// A read-only table of grid size in either layout (rows or columns contiguous); `owner`
// keeps the values alive.
struct Tab {
    std::shared_ptr<const void> owner;
    common::ConstView values;

    explicit operator bool() const { return owner != nullptr; }
};
// A column-major table of rows x cols values left unset, for a result that writes every
// one; `out` points at them.
Tab blank_table(std::size_t rows, std::size_t cols, double*& out);

enum class Market { Own, Ref };

// One table a family reads: a plain series of the market (its forward-filled price, index
// price, ...), or a merged raw column (completed interval, or the interval in progress).
struct InputDecl {
    enum class Kind { Price, Done, Running } kind;
    Market market;
    std::string raw;  // the series name for Price: "price", "index_price", ...
};

enum class Op {
    Input,
    RowTimeNs,
    Add,
    Sub,
    Mul,
    Div,
    AddScalar,
    MulScalar,
    DivScalar,
    ScalarSub,
    Log,
    Exp,
    IsPositive,
    IsNegative,
    Abs,
    ShiftRows,
    FillForward,
    RiseLevel,
    Adjust,
    Stat,
    LinearFit,
    Kernel,
    Pick
};

// A family's own pass over column-major tables of `grid`: its argument tables in, every
// value of its result tables out.
using TableKernel =
    std::function<void(const Grid&, const std::vector<const double*>& args, const std::vector<double*>& outs)>;

struct Node {
    Op op = Op::Input;
    std::vector<int> args;
    int input = -1;
    double scalar = 0.0;
    long shift = 0;
    StatType stat = StatType::Mean;  // Stat
    long window = 0;                 // Stat, LinearFit: completed intervals
    double q = kNaN;                 // Stat "quantile"
    int parts = 1;                   // outputs of a tuple node
    int part = 0;                    // Pick
    // Kernel: the pass that computes the node's tables.
    std::shared_ptr<const TableKernel> kernel;
};

// Where a feature's name takes its market part from.
enum class NameMarkets { Own, Ref, OwnRef };
// Whether a feature's name carries the call's numeric parameters before its markets.
enum class Naming { WithParams, MarketsOnly };

struct Output {
    std::string feature;  // "macd0", "high_0.95", ...
    int node;
    NameMarkets markets;
    int block;  // blocks run in order; the reference block needs a reference market
    Naming naming = Naming::WithParams;
};

class Graph;

// Handle on a node while a family builds its graph.
struct Ex {
    Graph* g = nullptr;
    int id = -1;
    explicit operator bool() const { return g != nullptr; }
};

class Graph {
public:
    std::vector<Node> nodes;
    std::vector<InputDecl> inputs;  // in read order
    std::vector<int> input_block;   // block of each input
    std::vector<Output> outputs;    // in write order
    int blocks = 1;                 // blocks 0 .. blocks - 1
    int ref_block = -1;             // the block that runs only with a reference market
    bool needs_first_row = false;   // a table without rows fails before any output

    Ex add(Node n) {
        nodes.push_back(std::move(n));
        return Ex{this, static_cast<int>(nodes.size()) - 1};
    }
};

Ex operator+(Ex a, Ex b);
Ex operator-(Ex a, Ex b);
Ex operator*(Ex a, Ex b);
Ex operator/(Ex a, Ex b);
Ex operator+(Ex a, double s);
Ex operator*(Ex a, double s);
Ex operator*(double s, Ex a);
Ex operator/(Ex a, double s);
Ex operator-(double s, Ex a);
Ex operator-(Ex a);
Ex log(Ex a);
Ex exp(Ex a);
Ex is_positive(Ex a);  // 1.0 where a > 0, else 0.0 (NaN gives 0.0)
Ex is_negative(Ex a);
Ex abs(Ex a);
Ex shift_rows(Ex a, long rows);
Ex fill_forward(Ex a);  // each NaN takes the latest earlier number of its column
// Per column: at each row where the value rose from the row before (both numbers), that
// value rounded half to even, carried forward; NaN before the first rise.
Ex rise_level(Ex a);
// A running sum of the open interval scaled to a whole interval.
Ex whole_interval(Ex running);

// Concrete values of one parameter list, as a family sees them.
struct CallParams {
    long merge_step = 1;
    long window = 0;                       // completed intervals of the window parameter
    double signal_time = 0;                // the window parameter in seconds
    std::vector<long> steps;               // step-count parameters in signature order (macd, rsi)
    std::vector<double> levels;            // quantile levels
    std::vector<std::string> level_texts;  // their text forms
    struct BookLevel {
        std::string text;         // as it enters feature names
        std::string series_text;  // the integer it holds, as the book's series are numbered
        bool best;                // level 1: the best bid and offer
    };
    std::vector<BookLevel> book_levels;
    bool has_ref = false;
};

// The vocabulary a family description is written in.
class Builder {
public:
    Builder(Graph& g, const CallParams& p) : g_(g), p_(p) {}
    const CallParams& params() const { return p_; }

    Ex price();                   // EM + ".price"
    Ex series(const char* name);  // EM + "." + name: a plain series of the feed
    Ex done(const char* raw);     // EM + "." + raw + "_" + N + "s"
    Ex running(const char* raw);  // EM + ".c" + raw + "_" + N + "s"
    Ex flow(const char* raw);     // running sum of the open interval scaled to a whole interval
    Ex row_time();                // row label in nanoseconds, as a float

    // A windowed statistic over `window` completed intervals, interval in progress blended in.
    // Statistics are computed in the order they are declared (two statistics of one expression
    // each need their own declaration: the order of an operator's operands is open).
    Ex stat(StatType type, long window, Ex x, Ex cx = {}, Ex y = {}, Ex cy = {}, double q = kNaN);
    Ex stat(StatType type, Ex x, Ex cx = {}, Ex y = {}, Ex cy = {}) { return stat(type, p_.window, x, cx, y, cy); }
    Ex quantile(double q, Ex x, Ex cx) { return stat(StatType::Quantile, p_.window, x, cx, {}, {}, q); }
    Ex pick(Ex tuple, int part);

    // `parts` tables computed by `fn` from `args`; pick them apart with `pick`.
    Ex kernel(TableKernel fn, const std::vector<Ex>& args, int parts);

    // Least-squares line of (y, cy) on the hours axis, centred per window: (slope, r2, value at the row).
    Ex hours_fit(Ex y, Ex cy);

    // Named with the block's market (its reading market), or with both markets.
    void out(std::string feature, Ex value, Naming naming = Naming::WithParams);
    void out_pair(std::string feature, Ex value, Naming naming = Naming::WithParams);
    // Everything declared after this reads the reference market and is written after the own features.
    void reference() {
        market_ = Market::Ref;
        g_.ref_block = next_block();
    }
    // Inputs declared after this read `m`, in the same block.
    void read_market(Market m) { market_ = m; }
    // Everything declared after this is read and written after what came before.
    int next_block() { return block_ = g_.blocks++; }
    // Refuses a window of no completed interval.
    void require_window() const;
    // The family's windowed values start from the first row's time stamp: a table without
    // rows fails with the index error the first-row lookup gives.
    void require_rows() { g_.needs_first_row = true; }

private:
    Ex input(InputDecl::Kind kind, const char* raw);
    Graph& g_;
    const CallParams& p_;
    Market market_ = Market::Own;
    int block_ = 0;
};

// Parameter kinds of a family signature, in order.
// PairMarket: a required second market, read in the same block as the own one.
enum class ParamKind { MergeStep, SignalTime, Step, Levels, BookLevels, Market, RefMarket, PairMarket };
struct ParamDecl {
    const char* name;
    ParamKind kind;
};

// A family: its plan key, its parameters and its formula.
struct FamilyDef {
    std::string name;               // plan key: "ohlcv"
    std::vector<ParamDecl> params;  // after the map, in signature order
    std::function<void(Builder&)> build;
    LookBackRule look_back;  // history each feature reads before the day
};

// Least-squares line of y on the hours axis with the windows of the "mean" statistic,
// every window's moments taken about its own newest point, into the column-major tables of
// `grid`: slope, r2 and the fitted value at the row.
void hours_fit(const Grid& grid, const rolling::TimeGrid& time_grid, long merge_step, long window, const double* y,
               const double* cy, double* slope, double* r2, double* fit);

}  // namespace rq::core::families
