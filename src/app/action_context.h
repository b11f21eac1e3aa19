// What an action's work says to whoever started it, from the worker: the steps' texts, a
// question, the outcome or the failure, and changes of the views. The window implements it
// (app/window_context.cpp) by handing each over to the event thread; another front end (a command
// line, a check that keeps the connection) implements it its own way and runs the same work.
#pragma once

#include <exception>
#include <functional>
#include <string>

#include "app/failure.h"

namespace zolt {

struct LookupConfig;

// How an outcome reads: a step or a plain note, a success, a removal ("⛔ Revoked ...").
enum class Tone { plain, success, removal };

class ActionContext {
public:
    virtual ~ActionContext() = default;

    // A step's text ("Reading the allow-list of vpn-a..."), shown until the next text.
    virtual void progress(const std::string& text) = 0;
    // A step that may wait: its text is shown until end_step, and then what was shown before it,
    // unless a newer text came. Use StepText rather than the pair.
    virtual void begin_step(const std::string& text) = 0;
    virtual void end_step() = 0;
    // A yes/no question ("Revoke", "Warning"); the work waits for the answer. False when it
    // cannot be asked (the window closes).
    virtual bool ask(const std::string& title, const std::string& question) = 0;
    // The action's result.
    virtual void outcome(const std::string& text, Tone tone) = 0;
    // A failure's short text, with the facts the details show; its console line is printed by
    // report_failure, or by the core call that failed.
    virtual void failed(const std::string& text, FailureDetails details) = 0;
    // A change of what the front end shows (a table's rows, the local views), run where its
    // views live; the work waits until it has run. A front end without views runs nothing.
    virtual void update_view(const std::function<void()>& change) = 0;
};

// A step's text for the life of the object.
class StepText {
public:
    StepText(ActionContext& context, const std::string& text) : context_(context) {
        context_.begin_step(text);
    }
    ~StepText() { context_.end_step(); }
    StepText(const StepText&) = delete;
    StepText& operator=(const StepText&) = delete;

private:
    ActionContext& context_;
};

// A failure as a front end shows it: its short text and its facts.
struct ShownFailure {
    std::string text;
    FailureDetails details;
};

// The console half of reporting a failure: "{where} {error}" with AWS's message and request id on
// standard output, the details on the error stream (app/diagnostics.h); returns
// "{shown_prefix}{error}" with the facts, to show.
ShownFailure print_failure(const char* where, const std::exception& e,
                           const std::string& shown_prefix = "Error: ");

// An action's failure, reported the one way: print_failure, then context.failed.
void report_failure(ActionContext& context, const char* where, const std::exception& e,
                    const std::string& shown_prefix = "Error: ");

// This machine's public address, with "Getting your public IP..." as the step while it is looked
// up; throws as fetch_public_ip does.
std::string lookup_public_ip(ActionContext& context, const LookupConfig& config);

}  // namespace zolt
