// Record layer: every file, table and message of the program passes through here.
//
// Contract
// - Edit lists ("(10F9.5)", "(D12.3,F7.3,2I4,F8.3)", ...) are compiled once into a Format and
//   then used for any number of reads and writes. Supported descriptors: Iw, Fw.d (read/write),
//   Ew.d, Dw.d (write; read like F), 1P, nX and '...' texts (write), with repeat counts on data
//   descriptors; flat lists only.
// - Input conversions are correctly rounded: to double for double targets, directly to float for
//   float targets. Output digits come from the exact binary value of the double; ties go away from
//   zero for F and for E/D under 1P, to even for E/D without a scale factor.
// - Files are opened by name as existing files and never created. An output file is cut at its
//   current position (its start) at the first write; a file never written keeps its content.
// - Failures never return: a missing file, a bad field, an end of file in a read that does not
//   report it, all end the run with fatal_stop (two lines on standard error, exit status 2) after
//   every open output file has been flushed and closed.
// - No exceptions leave this layer. Nothing is allocated per record once a file's buffers exist
//   (the string-returning helpers below are for tests and tools).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace records {

// One compiled descriptor of an edit list.
struct Descriptor {
  enum class Kind : std::uint8_t { I, F, E, D, Scale1P, Blanks, Text };
  Kind kind;
  int w = 0;          // field width (I, F, E, D); count of blanks (X)
  int d = 0;          // decimals (F, E, D)
  std::string text;   // Text only, with '' already reduced to '
};

// A compiled edit list. Construction parses the list; a malformed list is a programming error and
// ends the run with fatal_stop naming the list.
class Format {
 public:
  explicit Format(std::string_view edit_list);
  const std::vector<Descriptor>& descriptors() const { return desc_; }
  std::string_view source() const { return source_; }
  bool has_data() const { return has_data_; }
  // For a real data descriptor k (F, E or D): how many descriptors from k on read real fields of
  // its width and decimals, k included; 0 for any other descriptor.
  std::size_t real_run(std::size_t k) const { return real_run_[k]; }

 private:
  std::string source_;
  std::vector<Descriptor> desc_;  // repeat counts already expanded
  std::vector<std::uint32_t> real_run_;
  bool has_data_ = false;
};

// A read target: one variable or an array transferred in storage order.
struct InTarget {
  enum class Kind : std::uint8_t { I64, I32, F64, F32 };
  Kind kind;
  void* ptr;
  std::size_t count;
  InTarget(std::int64_t& v) : kind(Kind::I64), ptr(&v), count(1) {}
  InTarget(std::int32_t& v) : kind(Kind::I32), ptr(&v), count(1) {}
  InTarget(double& v) : kind(Kind::F64), ptr(&v), count(1) {}
  InTarget(float& v) : kind(Kind::F32), ptr(&v), count(1) {}
  InTarget(std::span<std::int64_t> v) : kind(Kind::I64), ptr(v.data()), count(v.size()) {}
  InTarget(std::span<std::int32_t> v) : kind(Kind::I32), ptr(v.data()), count(v.size()) {}
  InTarget(std::span<double> v) : kind(Kind::F64), ptr(v.data()), count(v.size()) {}
  InTarget(std::span<float> v) : kind(Kind::F32), ptr(v.data()), count(v.size()) {}
  template <std::size_t N>
  InTarget(std::int64_t (&a)[N]) : InTarget(std::span<std::int64_t>(a)) {}
  template <std::size_t N>
  InTarget(std::int32_t (&a)[N]) : InTarget(std::span<std::int32_t>(a)) {}
  template <std::size_t N>
  InTarget(double (&a)[N]) : InTarget(std::span<double>(a)) {}
  template <std::size_t N>
  InTarget(float (&a)[N]) : InTarget(std::span<float>(a)) {}
};

// A write item: a 64-bit integer, a double, a text, or an array of doubles.
struct OutItem {
  enum class Kind : std::uint8_t { I64, F64, Text, F64Array };
  Kind kind;
  std::int64_t i = 0;
  double x = 0.0;
  std::string_view text;
  std::span<const double> xs;
  OutItem(std::int64_t v) : kind(Kind::I64), i(v) {}
  OutItem(int v) : kind(Kind::I64), i(v) {}
  OutItem(double v) : kind(Kind::F64), x(v) {}
  OutItem(std::string_view t) : kind(Kind::Text), text(t) {}
  OutItem(const char* t) : kind(Kind::Text), text(t) {}
  OutItem(std::span<const double> v) : kind(Kind::F64Array), xs(v) {}
  template <std::size_t N>
  OutItem(const double (&a)[N]) : OutItem(std::span<const double>(a)) {}
};

enum class ReadStatus { done, end_of_file };

// Longest record (line, without its line end) that an input file may hold. Files are read record
// by record through a buffer that never holds more than one record and one read chunk, so memory
// stays flat in the length of the file; a longer record ends the run (fatal_stop).
inline constexpr std::size_t kMaxRecordLength = std::size_t{1} << 20;

// A sequential formatted input file. Records are read from disk one at a time, strictly forward.
class InputFile {
 public:
  // Receives every block of bytes as it comes from disk, in file order (a table set hashes the
  // files it loads from the very bytes that are parsed).
  using ReadObserver = std::function<void(const char* data, std::size_t n)>;

  // Opens an existing file by name; a missing or unreadable file ends the run (fatal_stop).
  // With an observer, every byte read from the file is handed to it once.
  static std::unique_ptr<InputFile> open_existing(const std::string& name, ReadObserver observer = {});
  // An in-memory file, for tests and for tools that already hold the text.
  static std::unique_ptr<InputFile> from_text(std::string name, std::string text);
  ~InputFile();

  // Formatted read. With report_eof the end of the file before the first character of a field
  // returns end_of_file (targets filled so far keep their values); without it that is fatal.
  ReadStatus read(const Format& fmt, std::initializer_list<InTarget> targets, bool report_eof = false);

  // List-directed read of doubles (the hypotheses file). Returns end_of_file when the file ends
  // before every target is filled (a last line without a line feed counts as a complete record).
  // Bad values end the run (fatal_stop).
  ReadStatus read_list(std::span<double* const> targets);
  // Items (values and nulls) taken by the last list-directed read, also when it met end of file.
  std::size_t last_list_items() const { return last_list_items_; }
  // Records (1 for the first) that held the first and the last item of the last list-directed
  // read; both 0 when it took no item.
  std::int64_t last_list_first_record() const { return list_first_record_; }
  std::int64_t last_list_last_record() const { return list_last_record_; }

  const std::string& name() const { return name_; }
  // True when every record has been read (may read ahead from disk to find out).
  bool at_end();
  // Reads the rest of the file into memory now, so that later changes to it (the same file
  // opened for output and cut) do not affect what is read.
  void read_rest_now();
  // Reads what is left of the file from disk for the observer alone, keeping none of it: the
  // records not yet read are skipped, and every later read meets the end of the file.
  void read_rest_for_observer();
  // Number of records started so far (1 for the first record), for diagnostics.
  std::int64_t records_read() const { return record_no_; }

  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;

 private:
  InputFile(std::string name, int fd, std::string_view text);
  bool fill();          // appends the next chunk from disk to buf_; false at end of file
  bool begin_record();  // false at end of file
  void reserve(std::size_t n);  // room for n bytes after the size_ bytes held, and the padding
  std::string name_;
  int fd_ = -1;                 // -1 when the whole text is in buf_
  bool eof_ = true;             // nothing more to read from fd_
  ReadObserver observer_;
  // Bytes read and not yet discarded: buf_[0, size_), preceded by kPadding readable bytes (of no
  // meaning), so that a field conversion may load the 16 bytes that end with any field.
  static constexpr std::size_t kPadding = 16;
  std::unique_ptr<char[]> store_;
  char* buf_ = nullptr;  // store_ + kPadding
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;    // bytes of buf_, padding excluded
  std::size_t pos_ = 0;         // start of the next record not yet read, in buf_
  std::size_t rec_begin_ = 0;   // current record: [rec_begin_, rec_end_) content
  std::size_t rec_end_ = 0;
  std::size_t line_end_ = 0;    // line feed (or end of file) ending the current record
  std::int64_t record_no_ = 0;
  std::size_t last_list_items_ = 0;
  std::int64_t list_first_record_ = 0;
  std::int64_t list_last_record_ = 0;
};

// A sequential formatted output file, or standard output.
class OutputFile {
 public:
  // Opens an existing file by name for writing; it is cut at the first write. A missing file ends
  // the run (fatal_stop). The file is registered so that the stops flush and close it.
  static std::unique_ptr<OutputFile> open_existing(const std::string& name);
  ~OutputFile();  // flushes and closes

  // Formatted write of one or more records.
  void write(const Format& fmt, std::initializer_list<OutItem> items = {});
  // List-directed write of one record.
  void write_list(std::initializer_list<OutItem> items);
  // One record holding exactly this text (a line feed is added).
  void write_record(std::string_view text);
  void flush();
  // Takes an exclusive lock on the file (released when it is closed, also by the end of the
  // process), so that two runs cannot write it at once. When another process holds it the run
  // ends (fatal_stop), before anything is written.
  void lock_exclusive();
  // Flushes and closes the file; later writes are a programming error (fatal_stop).
  void close();
  const std::string& name() const { return name_; }

  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

 private:
  friend OutputFile& standard_output();
  OutputFile(std::string name, std::FILE* fp, bool owned);
  void put_record(std::string_view rec);
  void check_open(const char* op);
  std::string name_;
  std::FILE* fp_;
  bool owned_;
  bool cut_pending_;
  bool read_only_ = false;
  std::string rec_;  // record under construction, reused
};

// Standard output as a record stream (all program messages go here). Every record is written out
// at once, so messages interleave in order with anything else written to standard output.
OutputFile& standard_output();

// Formatting building blocks, exposed for tests and for the table generator.
// Each returns exactly w characters (or the list-directed layouts).
std::string format_I(std::int64_t v, int w);
std::string format_F(double v, int w, int d);
std::string format_E(double v, int w, int d, char letter, bool scale1p);
std::string list_directed_double(double v);   // 23 columns
std::string list_directed_int(std::int64_t v); // 20 columns or more

// Formats values into records without a file (messages in tests, the table generator's writer).
// Each element of the result is one record without its line feed.
std::vector<std::string> format_records(const Format& fmt, std::initializer_list<OutItem> items);
// The one record of a list-directed write of these items, without its line feed.
std::string format_list_record(std::initializer_list<OutItem> items);

// Texts added to the diagnostic when an input file cannot be opened: `where_note` to its first
// line, `cause_note` to its second (the batch program names there where else it looked for its
// tables). Empty texts, the default, add nothing.
void set_open_failure_note(std::string where_note, std::string cause_note);

// Opens /dev/null on each of the descriptors 0, 1 and 2 that is closed, so that no file opened
// later takes one of their numbers (and a program's messages never land in its own output file).
// Call first thing in main. Returns which were closed: bit 0 standard input, bit 1 standard
// output, bit 2 standard error.
unsigned open_standard_descriptors();

// The normal stop: flush and close every open output file, exit status 0, nothing printed.
[[noreturn]] void normal_stop();
// The fatal stop: flush and close every open output file, write "where" and "cause" as two lines
// on standard error, exit status 2.
[[noreturn]] void fatal_stop(std::string_view where, std::string_view cause);

// Harness hook (fuzzing harnesses only; the program never sets it). When set, the two stops do
// all their usual work (open output files written out and closed, the diagnostic written) and
// then call hook(status, where, cause) instead of ending the process; where and cause are empty
// for the normal stop. The hook must not return: a harness throws from it and goes on with its
// next input. nullptr (the default) restores the plain exit.
using StopHook = void (*)(int status, std::string_view where, std::string_view cause);
void set_stop_hook(StopHook hook);

// ---- Failures and messages as values (library callers; the batch program uses neither) ----

// The two lines a fatal stop would write.
struct Failure {
  std::string where;
  std::string cause;
};

// Runs body() on this thread. A fatal stop reached inside it (a file that cannot be opened or read,
// a bad field, ...) writes nothing, closes nothing and ends nothing: body is left at once and its
// where and cause are returned. Returns nullopt when body returns normally. Other threads are not
// affected. body must be safe to leave by an exception (it is, when it owns only RAII objects).
std::optional<Failure> capture_failure(const std::function<void()>& body);

// Program messages of the computing routines (root finder, special functions, engine). They go
// to standard output, exactly as standard_output().write / write_list would write them, unless a
// MessageCapture lives on this thread: then each record is appended to its list instead.
void write_message(const Format& fmt, std::initializer_list<OutItem> items = {});
void write_message_list(std::initializer_list<OutItem> items);

class MessageCapture {
 public:
  explicit MessageCapture(std::vector<std::string>& records);
  ~MessageCapture();
  MessageCapture(const MessageCapture&) = delete;
  MessageCapture& operator=(const MessageCapture&) = delete;

 private:
  std::vector<std::string>* previous_;
};

}  // namespace records
