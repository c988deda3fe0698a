// Internal pieces of the record layer shared by its sources (not part of its interface).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace records {
struct OutItem;
}

namespace records::detail {

// Failure capture (capture.cpp): true while capture_failure runs on this thread; the fatal stop
// then hands its where and cause over by throwing (caught by capture_failure, never outside).
bool failure_capture_active();
[[noreturn]] void throw_captured_failure(std::string_view where, std::string_view cause);

// Appends exactly w characters (or the list-directed layouts) to out.
void put_I(std::string& out, std::int64_t v, int w);
void put_F(std::string& out, double v, int w, int d);
void put_E(std::string& out, double v, int w, int d, char letter, bool scale1p);
void put_nonfinite(std::string& out, double v, int w);
void put_list_double(std::string& out, double v);
void put_list_int(std::string& out, std::int64_t v);

// Field conversions. A field is the characters [p, p + len) of a field of width w; columns
// len .. w-1 count as blanks.
enum class FieldStatus { ok, bad, range };
FieldStatus read_int_field(const char* p, std::size_t len, int w, bool is32, std::int64_t& out);
FieldStatus read_real_field(const char* p, std::size_t len, int d, double& out);
FieldStatus read_real_field(const char* p, std::size_t len, int d, float& out);

// The common fields "[blanks][sign]digits[.digits]" (at most 19 digits, no comma): true with the
// correctly rounded value stored, or false with nothing stored for the general routine above.
bool fast_real_field(const char* p, std::size_t len, int d, double& out);
bool fast_real_field(const char* p, std::size_t len, int d, float& out);

// A list-directed value (optional sign, digits with optional point, optional exponent introduced
// by E, D, e, d or by a sign alone), exactly the characters [p, p + len).
FieldStatus read_list_value(const char* p, std::size_t len, double& out);

}  // namespace records::detail
