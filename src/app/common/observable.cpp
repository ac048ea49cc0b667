// The observable values the form fields expose.
#include "app/common/observable.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

namespace sharpsift::gui {

void ObservableText::set_text(const QString& text) {
    text_ = text;
    std::vector<Callback> callbacks;  // a callback may subscribe or unsubscribe
    callbacks.reserve(subscribers_.size());
    for (const auto& [token, callback] : subscribers_) callbacks.push_back(callback);
    for (const auto& callback : callbacks) callback();
}

int ObservableText::subscribe(Callback callback) {
    subscribers_.emplace(next_token_, std::move(callback));
    return next_token_++;
}

void ObservableText::unsubscribe(int token) { subscribers_.erase(token); }

int parse_int_text(const QString& text) {
    std::string trimmed = text.trimmed().toStdString();
    const auto fail = [&]() -> int {
        throw std::invalid_argument("expected a whole number but got \"" + text.toStdString() + "\"");
    };
    if (trimmed.empty()) return fail();
    // A decimal comma reads as a decimal point ("59,5" is "59.5"), whatever the system's locale;
    // a comma followed by three digits could be a thousands separator ("1,000"), so it is refused
    // rather than read either way.
    if (const auto comma = trimmed.find(','); comma != std::string::npos) {
        const std::string after = trimmed.substr(comma + 1);
        const auto digits = std::find_if(after.begin(), after.end(), [](char c) { return c < '0' || c > '9'; }) - after.begin();
        if (trimmed.find_first_of(".,", comma + 1) != std::string::npos || trimmed.find('.') != std::string::npos ||
            digits == 3) {
            return fail();
        }
        trimmed[comma] = '.';
    }
    const char* begin = trimmed.data();
    const char* end = begin + trimmed.size();
    const bool plus = *begin == '+';
    if (plus) ++begin;
    if (begin == end || *begin == '+' || (plus && *begin == '-')) return fail();

    int whole = 0;
    if (auto [ptr, ec] = std::from_chars(begin, end, whole); ec == std::errc() && ptr == end) return whole;

    // A decimal number: digits with a point and optionally an exponent, but no inf or nan.
    for (const char* p = begin; p != end; ++p) {
        if (std::string_view("0123456789.-+eE").find(*p) == std::string_view::npos) return fail();
    }
    double value = 0;
    if (auto [ptr, ec] = std::from_chars(begin, end, value); ec != std::errc() || ptr != end) return fail();
    const double truncated = std::trunc(value);
    if (!(truncated >= std::numeric_limits<int>::min() && truncated <= std::numeric_limits<int>::max())) {
        return fail();
    }
    return static_cast<int>(truncated);
}

int IntVar::get() const { return parse_int_text(text()); }

std::optional<int> IntVar::try_get() const {
    try {
        return get();
    } catch (const std::invalid_argument&) {
        return std::nullopt;
    }
}

}  // namespace sharpsift::gui
