// The root finder's two messages, written through the record layer.
#include "upperlim/rzero.h"

#include "records/records.h"

namespace upperlim::detail {

void message_same_sign() {
  // The blanks between the two texts belong to the edit list and print nothing.
  static const records::Format message(
      "(1X,'***** Modified RZERO ... F(A) AND F(B)',"
      "                         ' HAVE THE SAME SIGN')");
  records::write_message(message);
}

void message_too_many_calls() {
  static const records::Format message("(1X,'***** Modified RZERO ... TOO MANY FUNCTION CALLS')");
  records::write_message(message);
}

}  // namespace upperlim::detail
