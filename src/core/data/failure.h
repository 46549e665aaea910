// Failures of the market-data core, carrying the kind name under which the binding
// layer raises or records them.
#pragma once

#include <stdexcept>
#include <string>

namespace rq::core::data {

// A failure with an explicit kind ("ParserError", "ValueError", ...).
struct DataFailure : std::runtime_error {
    DataFailure(std::string kind_, const std::string& text) : std::runtime_error(text), kind(std::move(kind_)) {}
    std::string kind;
};

// A lookup of a series that is not there; `key` names it.
struct MissingKey : std::out_of_range {
    explicit MissingKey(const std::string& key_) : std::out_of_range(key_), key(key_) {}
    std::string key;
};

}  // namespace rq::core::data
