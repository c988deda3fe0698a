// Files of the record layer: opening existing files, formatted and list-directed reads, formatted
// and list-directed writes, and the two stops.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "records/detail.h"
#include "records/records.h"

namespace records {
namespace {

// ---- registry of open output files (the stops write them out and close them) ----

constexpr int kMaxOpenOutputs = 32;
OutputFile* g_open[kMaxOpenOutputs] = {};
bool g_stopping = false;
StopHook g_stop_hook = nullptr;
std::string g_open_where_note;
std::string g_open_cause_note;

void register_output(OutputFile* f) {
  for (auto& slot : g_open)
    if (slot == nullptr) {
      slot = f;
      return;
    }
  fatal_stop("open existing file \"" + f->name() + "\"", "too many open output files");
}

void unregister_output(OutputFile* f) {
  for (auto& slot : g_open)
    if (slot == f) slot = nullptr;
}

void close_all_outputs() {
  for (auto& slot : g_open)
    if (slot != nullptr) {
      OutputFile* f = slot;
      slot = nullptr;
      f->close();
    }
  std::fflush(stdout);
}

std::string quoted(std::string_view name) {
  std::string s = "\"";
  s.append(name);
  s.push_back('"');
  return s;
}

std::string read_where(const InputFile& f, const Format& fmt, std::size_t item, bool list) {
  std::string s = list ? "list-directed read of " : "formatted read of ";
  s += quoted(f.name());
  s += ", record " + std::to_string(f.records_read());
  s += ", item " + std::to_string(item);
  if (!list) {
    s += ", edit list ";
    s += quoted(fmt.source());
  }
  return s;
}

// ---- flat views of targets and items ----

struct TargetCursor {
  const InTarget* cur;
  const InTarget* last;
  std::size_t sub = 0;
  std::size_t taken = 0;
  TargetCursor(const InTarget* b, const InTarget* e) : cur(b), last(e) { skip_empty(); }
  void skip_empty() {
    while (cur != last && sub >= cur->count) {
      ++cur;
      sub = 0;
    }
  }
  bool done() const { return cur == last; }
  void advance() {
    ++sub;
    ++taken;
    skip_empty();
  }
};

struct ItemCursor {
  const OutItem* cur;
  const OutItem* last;
  std::size_t sub = 0;
  std::size_t taken = 0;
  ItemCursor(const OutItem* b, const OutItem* e) : cur(b), last(e) { skip_empty(); }
  void skip_empty() {
    while (cur != last && cur->kind == OutItem::Kind::F64Array && sub >= cur->xs.size()) {
      ++cur;
      sub = 0;
    }
  }
  bool done() const { return cur == last; }
  // Kind of the current element (arrays give F64).
  OutItem::Kind kind() const { return cur->kind == OutItem::Kind::F64Array ? OutItem::Kind::F64 : cur->kind; }
  double real() const { return cur->kind == OutItem::Kind::F64Array ? cur->xs[sub] : cur->x; }
  void advance() {
    ++taken;
    if (cur->kind == OutItem::Kind::F64Array) ++sub;
    else ++cur, sub = 0;
    skip_empty();
  }
};

// Formats one write operation; emit(record) is called once per record.
template <class Emit>
void format_write(const Format& fmt, std::initializer_list<OutItem> items, std::string& rec, Emit&& emit) {
  const auto& desc = fmt.descriptors();
  ItemCursor it(items.begin(), items.end());
  bool scale1p = false;
  int pending_blanks = 0;
  rec.clear();
  std::size_t k = 0;
  while (true) {
    if (k == desc.size()) {
      if (it.done()) break;
      if (!fmt.has_data())
        fatal_stop("formatted write, edit list " + quoted(fmt.source()), "items left but no data descriptor");
      emit(std::string_view(rec));  // reversion: finish this record, start the list again
      rec.clear();
      pending_blanks = 0;
      k = 0;
      continue;
    }
    const Descriptor& d = desc[k++];
    switch (d.kind) {
      case Descriptor::Kind::Scale1P: scale1p = true; continue;
      case Descriptor::Kind::Blanks: pending_blanks += d.w; continue;
      case Descriptor::Kind::Text:
        rec.append(static_cast<std::size_t>(pending_blanks), ' ');
        pending_blanks = 0;
        rec.append(d.text);
        continue;
      default: break;
    }
    if (it.done()) break;
    rec.append(static_cast<std::size_t>(pending_blanks), ' ');
    pending_blanks = 0;
    const OutItem::Kind ik = it.kind();
    if (d.kind == Descriptor::Kind::I) {
      if (ik != OutItem::Kind::I64)
        fatal_stop("formatted write, edit list " + quoted(fmt.source()),
                   "item " + std::to_string(it.taken + 1) + " is not an integer for an I descriptor");
      detail::put_I(rec, it.cur->i, d.w);
    } else {
      if (ik != OutItem::Kind::F64)
        fatal_stop("formatted write, edit list " + quoted(fmt.source()),
                   "item " + std::to_string(it.taken + 1) + " is not a real for an F, E or D descriptor");
      const double v = it.real();
      if (d.kind == Descriptor::Kind::F) detail::put_F(rec, v, d.w, d.d);
      else detail::put_E(rec, v, d.w, d.d, d.kind == Descriptor::Kind::E ? 'E' : 'D', scale1p);
    }
    it.advance();
  }
  emit(std::string_view(rec));
}

void format_list(std::initializer_list<OutItem> items, std::string& rec) {
  rec.assign(1, ' ');
  bool first = true;
  bool prev_text = false;
  ItemCursor it(items.begin(), items.end());
  for (; !it.done(); it.advance()) {
    const OutItem::Kind k = it.kind();
    if (!first && !(prev_text && k == OutItem::Kind::Text)) rec.push_back(' ');
    first = false;
    switch (k) {
      case OutItem::Kind::I64: detail::put_list_int(rec, it.cur->i); break;
      case OutItem::Kind::F64: detail::put_list_double(rec, it.real()); break;
      default: rec.append(it.cur->text); break;
    }
    prev_text = (k == OutItem::Kind::Text);
  }
}

// ---- stops ----

// Ends the process, or hands the stop to the harness hook (which does not return); the process
// then goes on, so the stop's latch is cleared first.
[[noreturn]] void end_run(int status, std::string_view where, std::string_view cause) {
  if (g_stop_hook != nullptr) {
    g_stopping = false;
    g_stop_hook(status, where, cause);
  }
  std::exit(status);
}

}  // namespace

void set_stop_hook(StopHook hook) { g_stop_hook = hook; }

void set_open_failure_note(std::string where_note, std::string cause_note) {
  g_open_where_note = std::move(where_note);
  g_open_cause_note = std::move(cause_note);
}

void normal_stop() {
  if (!g_stopping) {
    g_stopping = true;
    close_all_outputs();
  }
  end_run(0, {}, {});
}

void fatal_stop(std::string_view where, std::string_view cause) {
  if (detail::failure_capture_active()) detail::throw_captured_failure(where, cause);
  if (!g_stopping) {
    g_stopping = true;
    close_all_outputs();
  }
  std::string msg;
  msg.append(where);
  msg.push_back('\n');
  msg.append(cause);
  msg.push_back('\n');
  std::fflush(stdout);
  std::fwrite(msg.data(), 1, msg.size(), stderr);
  std::fflush(stderr);
  end_run(2, where, cause);
}

// ---- input files ----

constexpr std::size_t kReadChunk = std::size_t{1} << 16;

InputFile::InputFile(std::string name, int fd, std::string_view text)
    : name_(std::move(name)), fd_(fd), eof_(fd < 0) {
  reserve(fd >= 0 ? kReadChunk : text.size());
  if (!text.empty()) std::memcpy(buf_, text.data(), text.size());
  size_ = text.size();
}

void InputFile::reserve(std::size_t n) {
  if (size_ + n <= capacity_) return;
  std::size_t cap = capacity_ == 0 ? n : capacity_;
  while (cap < size_ + n) cap *= 2;
  std::unique_ptr<char[]> grown(new char[kPadding + cap]);
  std::memset(grown.get(), 0, kPadding);  // defined bytes ahead of the first field
  if (size_ > 0) std::memcpy(grown.get() + kPadding, buf_, size_);
  store_ = std::move(grown);
  buf_ = store_.get() + kPadding;
  capacity_ = cap;
}

InputFile::~InputFile() {
  if (fd_ >= 0) ::close(fd_);
}

std::unique_ptr<InputFile> InputFile::from_text(std::string name, std::string text) {
  return std::unique_ptr<InputFile>(new InputFile(std::move(name), -1, text));
}

std::unique_ptr<InputFile> InputFile::open_existing(const std::string& name, ReadObserver observer) {
  const int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    fatal_stop("open existing file " + quoted(name) + g_open_where_note, std::strerror(err) + g_open_cause_note);
  }
  auto f = std::unique_ptr<InputFile>(new InputFile(name, fd, std::string_view()));
  f->observer_ = std::move(observer);
  f->fill();  // a file that opens but cannot be read (a folder) fails here, at the open
  return f;
}

bool InputFile::fill() {
  if (eof_) return false;
  reserve(kReadChunk);
  ssize_t n;
  do n = ::read(fd_, buf_ + size_, kReadChunk);
  while (n < 0 && errno == EINTR);
  if (n < 0) {
    const int err = errno;
    fatal_stop("read of file " + quoted(name_), std::strerror(err));
  }
  if (n > 0 && observer_) observer_(buf_ + size_, static_cast<std::size_t>(n));
  size_ += static_cast<std::size_t>(n);
  if (n == 0) {
    eof_ = true;
    ::close(fd_);
    fd_ = -1;
    return false;
  }
  return true;
}

void InputFile::read_rest_now() {
  while (fill()) {
  }
}

void InputFile::read_rest_for_observer() {
  pos_ = size_ = 0;
  while (fill()) size_ = 0;
}

bool InputFile::at_end() {
  while (pos_ >= size_)
    if (!fill()) return true;
  return false;
}

// Starts the next record: its content runs to the line feed (a carriage return just before it
// belongs to the line end; a carriage return alone ends the content too). False at end of file.
// Only the part of the buffer from the new record on is kept: earlier records are never needed
// again.
bool InputFile::begin_record() {
  if (pos_ >= size_) {
    size_ = 0;
    pos_ = 0;
    if (!fill()) return false;
  }
  std::size_t scan = pos_;
  const char* lf = nullptr;
  while (true) {
    lf = static_cast<const char*>(std::memchr(buf_ + scan, '\n', size_ - scan));
    if (lf != nullptr || size_ - pos_ > kMaxRecordLength + 1) break;  // +1: a CR of a CR LF
    if (pos_ > 0) {  // keep only the record being delimited
      std::memmove(buf_, buf_ + pos_, size_ - pos_);
      size_ -= pos_;
      pos_ = 0;
    }
    scan = size_;
    if (!fill()) break;
  }
  const char* base = buf_;
  const std::size_t size = size_;
  const std::size_t line_end = lf ? static_cast<std::size_t>(lf - base) : size;
  ++record_no_;
  const bool crlf = lf != nullptr && line_end > pos_ && base[line_end - 1] == '\r';
  if (line_end - pos_ - (crlf ? 1 : 0) > kMaxRecordLength)
    fatal_stop("read of file " + quoted(name_) + ", record " + std::to_string(record_no_),
               "record longer than " + std::to_string(kMaxRecordLength) + " characters");
  rec_begin_ = pos_;
  rec_end_ = line_end;
  line_end_ = line_end;
  if (const void* cr = std::memchr(base + pos_, '\r', line_end - pos_))
    rec_end_ = static_cast<std::size_t>(static_cast<const char*>(cr) - base);
  pos_ = lf ? line_end + 1 : size;
  return true;
}

ReadStatus InputFile::read(const Format& fmt, std::initializer_list<InTarget> targets, bool report_eof) {
  TargetCursor t(targets.begin(), targets.end());
  auto eof = [&]() -> ReadStatus {
    if (report_eof) return ReadStatus::end_of_file;
    fatal_stop(read_where(*this, fmt, t.taken + 1, false), "end of file");
  };
  if (!begin_record()) return eof();
  const auto& desc = fmt.descriptors();
  const char* base = buf_;  // valid until the next begin_record
  std::size_t col = rec_begin_;  // next character of the current record
  std::size_t end = rec_end_;
  std::size_t k = 0;
  detail::RunLayout layout;  // of the fields converted in runs, from record to record
  while (true) {
    if (k == desc.size()) {
      if (t.done()) break;
      if (!fmt.has_data())
        fatal_stop(read_where(*this, fmt, t.taken + 1, false), "targets left but no data descriptor");
      if (!begin_record()) return eof();  // reversion: the rest of the record is skipped
      base = buf_;
      col = rec_begin_;
      end = rec_end_;
      k = 0;
      continue;
    }
    const Descriptor& d = desc[k++];
    if (d.kind == Descriptor::Kind::Scale1P) continue;
    if (d.kind == Descriptor::Kind::Blanks || d.kind == Descriptor::Kind::Text) {
      const std::size_t n = d.kind == Descriptor::Kind::Blanks ? static_cast<std::size_t>(d.w) : d.text.size();
      col = col + n < end ? col + n : end;
      continue;
    }
    if (t.done()) break;
    // Delimit the field: at most w characters, cut by the end of the record or by a comma.
    const char* p = base + col;
    std::size_t len = static_cast<std::size_t>(d.w);
    if (col + len > end) len = end - col;
    if (d.kind != Descriptor::Kind::I) {
      // Plain numbers (no comma, exponent or inner blank) take the fast conversion: first as many
      // whole fields in a row as the descriptors of this width, the array and the record allow,
      // then a field of any length. The general conversion below takes what they decline.
      const InTarget& tg = *t.cur;
      auto fast_run = [&](auto* dst) -> bool {
        const auto w = static_cast<std::size_t>(d.w);
        std::size_t n = fmt.real_run(k - 1);
        if (n > tg.count - t.sub) n = tg.count - t.sub;
        if (n > (end - col) / w) n = (end - col) / w;
        dst += t.sub;
        std::size_t i = detail::wide_run(base + col, w, d.d, n, dst, layout);
        col += i * w;
        if (i == 0) {
          if (!detail::wide_field(p, len, d.d, *dst)) return false;
          col += len;
          i = 1;
        }
        k += i - 1;
        t.sub += i;
        t.taken += i;
        t.skip_empty();
        return true;
      };
      if (tg.kind == InTarget::Kind::F64 ? fast_run(static_cast<double*>(tg.ptr))
          : tg.kind == InTarget::Kind::F32 ? fast_run(static_cast<float*>(tg.ptr))
                                           : false)
        continue;
    }
    if (const void* comma = std::memchr(p, ',', len)) {
      len = static_cast<std::size_t>(static_cast<const char*>(comma) - p);
      col += len + 1;
    } else {
      col += len;
    }
    const InTarget& tg = *t.cur;
    detail::FieldStatus st;
    if (d.kind == Descriptor::Kind::I) {
      if (tg.kind != InTarget::Kind::I64 && tg.kind != InTarget::Kind::I32)
        fatal_stop(read_where(*this, fmt, t.taken + 1, false), "real target for an I descriptor");
      std::int64_t v = 0;
      st = detail::read_int_field(p, len, d.w, tg.kind == InTarget::Kind::I32, v);
      if (st == detail::FieldStatus::ok) {
        if (tg.kind == InTarget::Kind::I64) static_cast<std::int64_t*>(tg.ptr)[t.sub] = v;
        else static_cast<std::int32_t*>(tg.ptr)[t.sub] = static_cast<std::int32_t>(v);
      } else {
        fatal_stop(read_where(*this, fmt, t.taken + 1, false),
                   st == detail::FieldStatus::bad ? "bad value during integer read" : "overflow during integer read");
      }
    } else {
      if (tg.kind == InTarget::Kind::F64) st = detail::read_real_field(p, len, d.d, static_cast<double*>(tg.ptr)[t.sub]);
      else if (tg.kind == InTarget::Kind::F32) st = detail::read_real_field(p, len, d.d, static_cast<float*>(tg.ptr)[t.sub]);
      else fatal_stop(read_where(*this, fmt, t.taken + 1, false), "integer target for an F descriptor");
      if (st != detail::FieldStatus::ok)
        fatal_stop(read_where(*this, fmt, t.taken + 1, false),
                   st == detail::FieldStatus::bad ? "bad value during floating-point read"
                                                  : "range error during floating-point read");
    }
    t.advance();
  }
  return ReadStatus::done;
}

// List-directed read (see the header). Separators: blanks, tabs, carriage returns and line ends,
// or one comma with optional blanks around it; two commas in a row, or a comma first, give a
// null value that leaves its target unchanged; r*v repeats v, r* gives r nulls; a slash ends
// the read at once. Once every target is filled the rest of the record is skipped.
ReadStatus InputFile::read_list(std::span<double* const> targets) {
  static const Format kNoFormat("()");
  last_list_items_ = 0;
  list_first_record_ = 0;
  list_last_record_ = 0;
  std::size_t filled = 0;
  const std::size_t need = targets.size();
  auto where = [&]() { return read_where(*this, kNoFormat, filled + 1, true); };
  auto note_item = [&]() {
    if (list_first_record_ == 0) list_first_record_ = record_no_;
    list_last_record_ = record_no_;
  };
  if (need == 0) {
    if (!begin_record()) return ReadStatus::end_of_file;
    return ReadStatus::done;
  }
  if (!begin_record()) return ReadStatus::end_of_file;
  const char* base = buf_;  // valid until the next begin_record
  // The list syntax sees the whole line (a lone carriage return counts as a blank).
  std::size_t col = rec_begin_;
  std::size_t end = line_end_;
  bool prev_comma = true;  // a comma before the first value gives a null
  // Character classes of the list syntax: 1 blank (a lone carriage return counts as one), 2 the
  // other value separators (comma, slash), 4 the repeat mark.
  static constexpr auto kClass = [] {
    std::array<std::uint8_t, 256> c{};
    c[static_cast<unsigned char>(' ')] = c[static_cast<unsigned char>('\t')] = c[static_cast<unsigned char>('\r')] = 1;
    c[static_cast<unsigned char>(',')] = c[static_cast<unsigned char>('/')] = 2;
    c[static_cast<unsigned char>('*')] = 4;
    return c;
  }();
  auto is_blank = [](char c) { return kClass[static_cast<unsigned char>(c)] == 1; };
  while (filled < need) {
    while (col < end && is_blank(base[col])) ++col;
    if (col >= end) {
      if (!begin_record()) {
        last_list_items_ = filled;
        return ReadStatus::end_of_file;
      }
      base = buf_;
      col = rec_begin_;
      end = line_end_;
      continue;
    }
    const char c = base[col];
    if (c == ',') {
      if (prev_comma) {  // null value
        ++filled;
        note_item();
      }
      prev_comma = true;
      ++col;
      continue;
    }
    if (c == '/') {
      last_list_items_ = filled;
      return ReadStatus::done;
    }
    std::size_t tok_end = col;
    bool has_star = false;
    for (std::uint8_t k; tok_end < end && ((k = kClass[static_cast<unsigned char>(base[tok_end])]) & 3) == 0; ++tok_end) {
      has_star |= k == 4;
    }
    const char* tok = base + col;
    std::size_t len = tok_end - col;
    col = tok_end;
    prev_comma = false;
    std::size_t repeat = 1;
    bool null_value = false;
    if (const void* star = has_star ? std::memchr(tok, '*', len) : nullptr) {
      const std::size_t rlen = static_cast<std::size_t>(static_cast<const char*>(star) - tok);
      std::uint64_t r = 0;
      bool ok = rlen > 0;
      for (std::size_t i = 0; i < rlen && ok; ++i) {
        if (tok[i] < '0' || tok[i] > '9') ok = false;
        else if ((r = r * 10 + static_cast<unsigned>(tok[i] - '0')) > 200000000) ok = false;
      }
      if (!ok || r == 0) fatal_stop(where(), "bad or zero repeat count, item " + std::to_string(filled + 1));
      repeat = static_cast<std::size_t>(r);
      tok += rlen + 1;
      len -= rlen + 1;
      null_value = (len == 0);
    }
    double v = 0.0;
    if (!null_value) {
      const detail::FieldStatus st = detail::read_list_value(tok, len, v);
      if (st == detail::FieldStatus::bad)
        fatal_stop(where(), "bad real number, item " + std::to_string(filled + 1));
      if (st == detail::FieldStatus::range)
        fatal_stop(where(), "range error during floating-point read, item " + std::to_string(filled + 1));
    }
    for (std::size_t r = 0; r < repeat && filled < need; ++r) {
      if (!null_value) *targets[filled] = v;
      ++filled;
    }
    note_item();
  }
  // Every target is filled: the rest of the current record is skipped (pos_ already past it).
  last_list_items_ = filled;
  return ReadStatus::done;
}

// ---- output files ----

OutputFile::OutputFile(std::string name, std::FILE* fp, bool owned)
    : name_(std::move(name)), fp_(fp), owned_(owned), cut_pending_(owned) {
  rec_.reserve(256);
}

std::unique_ptr<OutputFile> OutputFile::open_existing(const std::string& name) {
  // Read and write where the system allows, else read only, else write only; never created, never
  // truncated here. A file opened for reading only fails at its first write.
  bool read_only = false;
  int fd = ::open(name.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0 && errno != ENOENT) {
    fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
    read_only = fd >= 0;
    if (fd < 0) fd = ::open(name.c_str(), O_WRONLY | O_CLOEXEC);
  }
  if (fd < 0) fatal_stop("open existing file " + quoted(name), std::strerror(errno));
  std::FILE* fp = ::fdopen(fd, read_only ? "r" : "r+");
  if (fp == nullptr && !read_only) fp = ::fdopen(fd, "w");
  if (fp == nullptr) {
    const int err = errno;
    ::close(fd);
    fatal_stop("open existing file " + quoted(name), std::strerror(err));
  }
  auto f = std::unique_ptr<OutputFile>(new OutputFile(name, fp, true));
  f->read_only_ = read_only;
  register_output(f.get());
  return f;
}

OutputFile::~OutputFile() {
  if (owned_) close();
}

void OutputFile::check_open(const char* op) {
  if (fp_ == nullptr) fatal_stop(std::string(op) + " of file " + quoted(name_), "file is closed");
}

void OutputFile::put_record(std::string_view rec) {
  if (read_only_) fatal_stop("write of file " + quoted(name_), "the file could be opened for reading only");
  if (cut_pending_) {
    // First write after opening: cut the file at the current position, its start.
    cut_pending_ = false;
    if (::ftruncate(::fileno(fp_), 0) != 0) fatal_stop("write of file " + quoted(name_), std::strerror(errno));
  }
  if ((!rec.empty() && std::fwrite(rec.data(), 1, rec.size(), fp_) != rec.size()) || std::fputc('\n', fp_) == EOF) {
    const int err = errno;
    fp_ = nullptr;  // do not try again at the stop
    fatal_stop("write of file " + quoted(name_), std::strerror(err));
  }
  if (!owned_ && std::fflush(fp_) != 0) fatal_stop("write of " + name_, std::strerror(errno));
}

void OutputFile::write(const Format& fmt, std::initializer_list<OutItem> items) {
  check_open("formatted write");
  format_write(fmt, items, rec_, [this](std::string_view r) { put_record(r); });
}

void OutputFile::write_list(std::initializer_list<OutItem> items) {
  check_open("list-directed write");
  format_list(items, rec_);
  put_record(rec_);
}

void OutputFile::write_record(std::string_view text) {
  check_open("write");
  put_record(text);
}

void OutputFile::flush() {
  if (fp_ != nullptr && std::fflush(fp_) != 0) fatal_stop("write of file " + quoted(name_), std::strerror(errno));
}

void OutputFile::lock_exclusive() {
  check_open("lock");
  int rc;
  do rc = ::flock(::fileno(fp_), LOCK_EX | LOCK_NB);
  while (rc != 0 && errno == EINTR);
  if (rc == 0) return;
  // A file system without locks (ENOLCK, EOPNOTSUPP) is no reason to refuse the run.
  if (errno == EWOULDBLOCK)
    fatal_stop("lock of file " + quoted(name_),
               "the file is in use by another run in this folder (it holds the file's lock)");
}

void OutputFile::close() {
  if (!owned_) {
    flush();
    return;
  }
  unregister_output(this);
  if (fp_ == nullptr) return;
  std::FILE* fp = fp_;
  fp_ = nullptr;
  if (std::fclose(fp) != 0 && !g_stopping) fatal_stop("close of file " + quoted(name_), std::strerror(errno));
}

OutputFile& standard_output() {
  static OutputFile out("standard output", stdout, false);
  return out;
}

unsigned open_standard_descriptors() {
  unsigned closed = 0;
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lowest free number is fd itself, since the lower ones are open by now.
    const int got = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (got >= 0 && got != fd) {
      ::dup2(got, fd);
      ::close(got);
    }
    closed |= 1u << fd;
  }
  return closed;
}

std::string format_list_record(std::initializer_list<OutItem> items) {
  std::string rec;
  format_list(items, rec);
  return rec;
}

std::vector<std::string> format_records(const Format& fmt, std::initializer_list<OutItem> items) {
  std::vector<std::string> recs;
  std::string rec;
  format_write(fmt, items, rec, [&recs](std::string_view r) { recs.emplace_back(r); });
  return recs;
}

}  // namespace records
