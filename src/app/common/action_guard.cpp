// Running a window action so that a failure is reported on standard error and in the log pane.
#include "app/common/action_guard.hpp"

#include <iostream>
#include <string>

namespace sharpsift::gui {

namespace {

std::ostream* current_stream = &std::cerr;
FailureListener current_listener;

std::string trimmed(std::string_view text) {
    std::string out(text);
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return out;
}

// Line breaks inside a message would split it in the pane; a space stands for each.
std::string one_line(std::string_view text) {
    std::string out = trimmed(text);
    for (char& c : out) {
        if (c == '\n' || c == '\r') c = ' ';
    }
    return out;
}

}  // namespace

std::ostream& failure_stream() { return *current_stream; }

void set_failure_stream(std::ostream* stream) { current_stream = stream ? stream : &std::cerr; }

void set_failure_listener(FailureListener listener) { current_listener = std::move(listener); }

void report_failure(std::string_view what, std::string_view explanation) {
    failure_stream() << "Exception in action: " << trimmed(what) << std::endl;
    if (current_listener) {
        // The listener itself must not throw back into the handler.
        const FailureListener listener = current_listener;
        try {
            listener(one_line(explanation.empty() ? what : explanation));
        } catch (...) {
        }
    }
}

void report_current_exception() {
    try {
        throw;
    } catch (const ExplainedFailure& e) {
        report_failure(e.what(), e.explanation());
    } catch (const std::exception& e) {
        report_failure(e.what());
    } catch (...) {
        report_failure("unknown error");
    }
}

Application::Application(int& argc, char** argv) : QApplication(argc, argv) {}

bool Application::notify(QObject* receiver, QEvent* event) {
    try {
        return QApplication::notify(receiver, event);
    } catch (...) {
        report_current_exception();
        return false;
    }
}

}  // namespace sharpsift::gui
