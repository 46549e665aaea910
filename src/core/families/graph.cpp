/*
 * Turns a family's formula into graph data; no table values are computed here. The operators and
 * the Builder methods each append nodes to one Graph and return an Ex, the graph pointer with the
 * node's index. Arguments are handles from earlier calls, so a node's arguments have lower indices
 * than the node itself. Builder also carries the current market and block, which stamp the inputs
 * and outputs declared while they are set, so the order of a description's calls matters.
 */
#include "core/families/graph.h"

#include <algorithm>
#include <string_view>
#include <utility>

namespace rq::core::families {

// The returned Tab shares ownership of the buffer, so `out` stays valid only while some copy of
// its owner lives. The values start indeterminate and must be written before they are read.
Tab blank_table(std::size_t rows, std::size_t cols, double*& out) {
    std::shared_ptr<double[]> values = std::make_shared_for_overwrite<double[]>(rows * cols);
    out = values.get();
    return Tab{values, common::ConstView{out, rows, cols}};
}

namespace {

Node node(Op op) {
    Node n;
    n.op = op;
    return n;
}

// The node goes into the graph of `a`, and `b` contributes only its index, so both handles must
// come from the same graph.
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
    // Inputs and their blocks are parallel lists, so both grow together. Repeated requests are not
    // merged: two calls to price() declare two inputs.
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

// Runs while the graph is being built, before the node is added: 0 is refused, 1 is the smallest
// window accepted.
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
    // Arguments come as (x, cx) pairs, and a missing running table falls back to its completed
    // one: x alone gives {x, x}, x with y gives {x, x, y, y}. A cy without y is ignored.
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
    // Held by shared pointer so that copies of the node share one callable.
    n.kernel = std::make_shared<const TableKernel>(std::move(fn));
    return g_.add(std::move(n));
}

Ex Builder::hours_fit(Ex y, Ex cy) {
    check_window(p_.window, "the statistic lr");
    Node n = node(Op::LinearFit);
    n.window = p_.window;
    // Unlike in stat, cy has no fallback here, so the caller must pass a real handle.
    n.args = {y.id, cy.id};
    n.parts = 3;
    return g_.add(std::move(n));
}

void Builder::out(std::string feature, Ex value, Naming naming) {
    // The market is read at this call, so a read_market between an input and its output changes
    // the feature's name.
    const NameMarkets markets = market_ == Market::Own ? NameMarkets::Own : NameMarkets::Ref;
    g_.outputs.push_back(Output{std::move(feature), value.id, markets, block_, naming});
}

void Builder::out_pair(std::string feature, Ex value, Naming naming) {
    g_.outputs.push_back(Output{std::move(feature), value.id, NameMarkets::OwnRef, block_, naming});
}

}  // namespace rq::core::families
