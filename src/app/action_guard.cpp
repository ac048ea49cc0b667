/*
 * Turns an exception escaping a Qt event handler into a report on a replaceable stream, and the
 * event loop carries on.
 */
#include "app/action_guard.hpp"

#include <iostream>
#include <string>

namespace sharpsift::gui {

namespace {
std::ostream* current_stream = &std::cerr;
}

std::ostream& failure_stream() { return *current_stream; }

// The stream is borrowed and must outlive its use; null restores std::cerr.
void set_failure_stream(std::ostream* stream) { current_stream = stream ? stream : &std::cerr; }

void report_failure(std::string_view what) {
    std::string text(what);
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    failure_stream() << "Exception in action: " << text << std::endl;
}

void report_current_exception() {
    try {
        // Works only inside a catch block; with no exception being handled, this rethrow calls
        // std::terminate.
        throw;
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
