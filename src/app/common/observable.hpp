// Observable values for the form: a value with get, set and a notification on every write, also
// a write that doesn't change it (choosing the algorithm already shown must still refresh the hint).
//
// Threads: the user-interface thread only.
#pragma once

#include <QString>

#include <functional>
#include <map>
#include <optional>

namespace sharpsift::gui {

class ObservableText {
public:
    using Callback = std::function<void()>;

    ObservableText() = default;
    explicit ObservableText(QString initial) : text_(std::move(initial)) {}
    ObservableText(const ObservableText&) = delete;
    ObservableText& operator=(const ObservableText&) = delete;

    const QString& text() const { return text_; }
    void set_text(const QString& text);

    // Calls `callback` after every write; returns a token for unsubscribe.
    int subscribe(Callback callback);
    void unsubscribe(int token);

private:
    QString text_;
    std::map<int, Callback> subscribers_;
    int next_token_ = 0;
};

class StringVar : public ObservableText {
public:
    using ObservableText::ObservableText;
    QString get() const { return text(); }
    void set(const QString& value) { set_text(value); }
};

// Holds the text of an integer entry. get() reads it: a whole number with or without a sign gives
// that number, a decimal number gives its value truncated toward zero (600.9 gives 600), with a
// decimal point or a decimal comma alike ("59,5" and "59.5" both give 59; "1,000", which could
// mean a thousand or one, is refused), leading and trailing blanks are ignored, and anything else
// (the empty text too) raises
// std::invalid_argument; try_get() gives nullopt instead.
class IntVar : public ObservableText {
public:
    explicit IntVar(int initial = 0) : ObservableText(QString::number(initial)) {}
    int get() const;
    std::optional<int> try_get() const;
    void set(int value) { set_text(QString::number(value)); }
};

// The reading rule of IntVar on its own.
int parse_int_text(const QString& text);

}  // namespace sharpsift::gui
