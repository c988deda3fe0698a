// Failures and messages as values: the fatal stop caught on the thread that reaches it, and the
// program messages of the computing routines collected instead of written.
#include <string>
#include <vector>

#include "records/detail.h"
#include "records/records.h"

namespace records {
namespace {

// The failure under capture on this thread (nested captures keep their own).
struct CapturedStop {};
thread_local Failure* t_failure = nullptr;
thread_local std::vector<std::string>* t_messages = nullptr;

}  // namespace

namespace detail {

bool failure_capture_active() { return t_failure != nullptr; }

void throw_captured_failure(std::string_view where, std::string_view cause) {
  t_failure->where.assign(where);
  t_failure->cause.assign(cause);
  throw CapturedStop{};
}

}  // namespace detail

std::optional<Failure> capture_failure(const std::function<void()>& body) {
  Failure failure;
  Failure* const previous = t_failure;
  t_failure = &failure;
  try {
    body();
  } catch (const CapturedStop&) {
    t_failure = previous;
    return failure;
  } catch (...) {
    t_failure = previous;
    throw;
  }
  t_failure = previous;
  return std::nullopt;
}

void write_message(const Format& fmt, std::initializer_list<OutItem> items) {
  if (t_messages == nullptr) {
    standard_output().write(fmt, items);
    return;
  }
  for (auto& r : format_records(fmt, items)) t_messages->push_back(std::move(r));
}

void write_message_list(std::initializer_list<OutItem> items) {
  if (t_messages == nullptr) {
    standard_output().write_list(items);
    return;
  }
  t_messages->push_back(format_list_record(items));
}

MessageCapture::MessageCapture(std::vector<std::string>& records) : previous_(t_messages) {
  t_messages = &records;
}

MessageCapture::~MessageCapture() { t_messages = previous_; }

}  // namespace records
