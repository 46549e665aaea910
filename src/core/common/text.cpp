/*
 * Cuts text into pieces and joins items into a phrase; strip_spaces and split return views, valid
 * only as long as the caller's characters.
 */
#include "core/common/text.h"

namespace rq::core::common {

std::string_view strip_spaces(std::string_view text) {
    while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
    return text;
}

std::vector<std::string_view> split(std::string_view text, char separator) {
    std::vector<std::string_view> pieces;
    std::size_t begin = 0;
    while (true) {
        const std::size_t end = text.find(separator, begin);
        // "a,,b" gives "a", "" and "b"; a trailing separator or an empty text gives an empty last
        // piece.
        pieces.push_back(text.substr(begin, end == std::string_view::npos ? std::string_view::npos : end - begin));
        if (end == std::string_view::npos) return pieces;
        begin = end + 1;
    }
}

std::string listed_with_and(const std::vector<std::string>& items) {
    std::string out;
    for (std::size_t k = 0; k < items.size(); ++k) {
        // The last separator is " and ", so two items read "a and b".
        if (k > 0) out += k + 1 == items.size() ? " and " : ", ";
        out += items[k];
    }
    return out;
}

}  // namespace rq::core::common
