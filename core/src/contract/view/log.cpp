#include "contract/view/log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <unordered_set>
#include <utility>

#include "contract/atomic.hpp"
#include "contract/caps.hpp"
#include "contract/gate.hpp"
#include "contract/session/queries.hpp"
#include "io/fd.hpp"
#include "json/fast.hpp"
#include "io/file.hpp"
#include "log/cause.hpp"
#include "platform.hpp"

namespace core::contract::view {

namespace fs = std::filesystem;

bool hold_none(std::string_view) { return false; }

Json Hide::to_json() const {
  Json o = Json::object();
  o["id"] = id;
  return o;
}

std::string_view ViewOp::op() const {
  static constexpr std::string_view words[] = {"show", "hide", "summary", "minutes", "meta"};
  return words[body.index()];
}

namespace {

// The records write a time that is not finite as 0; the view log says null.
void null_if_not_finite(Json& out, const char* key, std::optional<double> v) {
  if (v && !std::isfinite(*v) && out.contains(key)) out[key] = nullptr;
}

}  // namespace

Json ViewOp::to_json() const {
  Json out = Json::object();
  out["op"] = std::string(op());
  Json payload = std::visit([](const auto& b) { return b.to_json(); }, body);
  for (auto it = payload.begin(); it != payload.end(); ++it) out[it.key()] = std::move(it.value());
  if (auto s = std::get_if<Shown>(&body)) {
    null_if_not_finite(out, "t0", s->t0);
    null_if_not_finite(out, "t1", s->t1);
  } else if (auto s = std::get_if<ShownSummary>(&body)) {
    null_if_not_finite(out, "t0", s->t0);
    null_if_not_finite(out, "t1", s->t1);
  } else if (auto m = std::get_if<ViewMeta>(&body)) {
    null_if_not_finite(out, "duration_s", m->duration_s);
    null_if_not_finite(out, "reached_s", m->reached_s);
    null_if_not_finite(out, "eta_s", m->eta_s);
    null_if_not_finite(out, "next_summary_at", m->next_summary_at);
  }
  return out;
}

namespace {

using NotFinite = session::LineWriter::NotFinite;

// The most written line of all, straight from the shown line without an op made around it.
void append_show(std::string& out, const Shown& s) {
  session::LineWriter w(out, NotFinite::null);
  s.fields(w.always("op", std::string_view("show"))).done();
}

}  // namespace

void ViewOp::append_line(std::string& out) const {
  if (auto s = std::get_if<Shown>(&body)) {
    append_show(out, *s);
  } else if (auto h = std::get_if<Hide>(&body)) {
    session::LineWriter(out, NotFinite::null).always("op", std::string_view("hide")).always("id", h->id).done();
  } else if (auto s = std::get_if<ShownSummary>(&body)) {
    session::LineWriter w(out, NotFinite::null);
    s->fields(w.always("op", std::string_view("summary"))).done();
  } else {
    out += line_text(to_json());
  }
}

std::string ViewOp::line() const {
  std::string out;
  append_line(out);
  return out;
}

std::uint64_t line_fingerprint(std::string_view line) {
  // FNV-1a: stable, and enough to tell two lines of one meeting apart.
  std::uint64_t h = 0xcbf29ce484222325ULL;
  for (unsigned char c : line) {
    h ^= c;
    h *= 0x100000001b3ULL;
  }
  return h;
}

namespace {

void numbers_to_null(Json& v) {
  if (v.is_number()) {
    v = nullptr;
  } else if (v.is_object() || v.is_array()) {
    for (auto& child : v) numbers_to_null(child);
  }
}

// The shown lines that are not held back.
std::vector<Shown> unheld(const MeetingView& view, const Hold& hold) {
  std::vector<Shown> out = view.shown_lines();
  std::erase_if(out, [&](const Shown& s) { return hold && hold(s.id); });
  return out;
}

bool same(const std::map<std::string, std::uint64_t>& memory, const std::string& key, std::uint64_t fingerprint) {
  auto it = memory.find(key);
  return it != memory.end() && it->second == fingerprint;
}

}  // namespace

std::uint64_t meta_shape(const Json& meta_op) {
  Json copy = meta_op;
  numbers_to_null(copy);
  return line_fingerprint(line_text(copy));
}

std::vector<ViewOp> snapshot(const MeetingView& view, const Hold& hold) {
  std::vector<ViewOp> ops;
  ops.reserve(view.lines.size() + view.summaries.size() + view.minutes.size() + 1);
  for (auto& line : unheld(view, hold)) ops.push_back(ViewOp::show(std::move(line)));
  for (auto& s : view.shown_summaries()) ops.push_back(ViewOp::summary(std::move(s)));
  for (auto& m : view.shown_minutes()) ops.push_back(ViewOp::minutes(std::move(m)));
  ops.push_back(ViewOp::meta(view.view_meta()));
  return ops;
}

std::string snapshot_body(const MeetingView& view, const Hold& hold) {
  // Sized once: a long meeting's snapshot is megabytes, and growing it by
  // doubling touches fresh memory again and again.
  std::size_t estimate = 512;
  for (const auto& l : view.lines) estimate += 176 + l.id.size() + l.speaker.size() + l.text.size();
  for (const auto& s : view.summaries) {
    estimate += 96 + s.id.size() + s.text.size();
    for (const auto& b : s.background) estimate += 64 + b.term.size() + b.text.size() + 2 * b.source.value_or("").size();
  }
  std::string out;
  out.reserve(estimate);
  for (const auto& line : view.lines) {
    auto shown = view.shown_line(line);
    if (!shown || (hold && hold(shown->id))) continue;
    append_show(out, *shown);
    out += '\n';
  }
  for (auto& s : view.shown_summaries()) {
    ViewOp::summary(std::move(s)).append_line(out);
    out += '\n';
  }
  for (auto& m : view.shown_minutes()) {
    ViewOp::minutes(std::move(m)).append_line(out);
    out += '\n';
  }
  ViewOp::meta(view.view_meta()).append_line(out);
  out += '\n';
  return out;
}

std::vector<std::string_view> complete_lines(std::string_view text) {
  std::vector<std::string_view> out;
  const auto last = text.rfind('\n');
  if (last == std::string_view::npos) return out;
  std::string_view rest = text.substr(0, last + 1);
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    if (line.ends_with('\r')) line.remove_suffix(1);
    out.push_back(line);
    rest.remove_prefix(nl + 1);
  }
  return out;
}

ViewWriter::ViewWriter(fs::path path, fs::path lock_path) : path_(std::move(path)), lock_path_(std::move(lock_path)) {}

ViewWriter::Result ViewWriter::emit(const MeetingView& view, const Hold& hold) {
  return emit_at(view, hold, Clock::now());
}

void ViewWriter::line_changes(const MeetingView& view, const Hold& hold, std::vector<ViewOp>& ops) const {
  // One pass over the lines: each shown line is written once, into one
  // buffer, to tell by its fingerprint whether it changed. Ids point into
  // the view's lines, which outlive this call.
  std::unordered_set<std::string_view> now_in;
  now_in.reserve(view.lines.size());
  std::vector<ViewOp> shows;
  std::string text;
  for (const auto& line : view.lines) {
    auto s = view.shown_line(line);
    if (!s || (hold && hold(s->id))) continue;
    now_in.insert(line.id);
    text.clear();
    append_show(text, *s);
    if (!same(shown_, s->id, line_fingerprint(text))) shows.push_back(ViewOp::show(std::move(*s)));
  }

  // The map is ordered by bytes already: hides come out in ascending id order.
  for (const auto& [id, _] : shown_)
    if (!now_in.contains(id)) ops.push_back(ViewOp::hide(id));

  // A line another process's snapshot still shows after the recorder let it go.
  for (const auto& id : released)
    if (!now_in.contains(id) && !shown_.contains(id)) ops.push_back(ViewOp::hide(id));

  for (auto& op : shows) ops.push_back(std::move(op));
}

void ViewWriter::line_changes(const MeetingView& view, const Hold& hold, const Since& since,
                              std::vector<ViewOp>& ops) const {
  // The lines looked at, in view order: those released since the last emit
  // that lie before `lines_from`, then every line from there on. Any other
  // line stands as this writer last wrote it, or is held as it was.
  const std::size_t from = std::min(since.lines_from, view.lines.size());
  std::vector<std::size_t> at;
  for (const auto& id : released)
    if (auto i = since.find ? since.find(id) : std::nullopt; i && *i < from) at.push_back(*i);
  std::sort(at.begin(), at.end());
  at.erase(std::unique(at.begin(), at.end()), at.end());
  for (std::size_t i = from; i < view.lines.size(); ++i) at.push_back(i);

  std::unordered_set<std::string_view> now_in;
  // Ids that may have been shown and are not in the view now.
  std::vector<std::string_view> out;
  std::vector<ViewOp> shows;
  std::string text;
  for (const std::size_t i : at) {
    const auto& line = view.lines[i];
    auto s = view.shown_line(line);
    if (!s || (hold && hold(s->id))) {
      out.push_back(line.id);
      continue;
    }
    now_in.insert(line.id);
    text.clear();
    append_show(text, *s);
    if (!same(shown_, s->id, line_fingerprint(text))) shows.push_back(ViewOp::show(std::move(*s)));
  }
  for (const auto& id : since.gone) out.push_back(id);
  for (const auto& id : released) out.push_back(id);

  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  for (const auto id : out)
    if (!now_in.contains(id) && shown_.contains(std::string(id))) ops.push_back(ViewOp::hide(std::string(id)));

  for (const auto& id : released)
    if (!now_in.contains(id) && !shown_.contains(id)) ops.push_back(ViewOp::hide(id));

  for (auto& op : shows) ops.push_back(std::move(op));
}

void ViewWriter::rest_changes(const MeetingView& view, Clock::time_point now, bool summaries,
                              std::vector<ViewOp>& ops) const {
  if (summaries) {
    for (auto& s : view.shown_summaries()) {
      ViewOp op = ViewOp::summary(std::move(s));
      if (!same(summaries_, std::get<ShownSummary>(op.body).id, line_fingerprint(op.line())))
        ops.push_back(std::move(op));
    }
    for (auto& m : view.shown_minutes()) {
      ViewOp op = ViewOp::minutes(std::move(m));
      if (!same(minutes_, std::get<ShownMinutes>(op.body).lang, line_fingerprint(op.line())))
        ops.push_back(std::move(op));
    }
  }

  ViewOp meta = ViewOp::meta(view.view_meta());
  const Json meta_json = meta.to_json();
  const std::uint64_t fingerprint = line_fingerprint(line_text(meta_json));
  if (last_meta_ == fingerprint) return;
  // Only numbers moved and the last meta is recent: wait for the next interval.
  if (meta_every && last_meta_shape_ == meta_shape(meta_json) && last_meta_at_ && now - *last_meta_at_ < *meta_every)
    return;
  ops.push_back(std::move(meta));
}

std::vector<ViewOp> ViewWriter::changes(const MeetingView& view, const Hold& hold, Clock::time_point now) const {
  std::vector<ViewOp> ops;
  line_changes(view, hold, ops);
  rest_changes(view, now, true, ops);
  return ops;
}

std::vector<ViewOp> ViewWriter::changes(const MeetingView& view, const Hold& hold, Clock::time_point now,
                                        const Since& since) const {
  std::vector<ViewOp> ops;
  line_changes(view, hold, since, ops);
  rest_changes(view, now, since.summaries, ops);
  return ops;
}

ViewWriter::Result ViewWriter::emit_at(const MeetingView& view, const Hold& hold, Clock::time_point now) {
  return emit_with(view, hold, now, nullptr);
}

ViewWriter::Result ViewWriter::emit_at(const MeetingView& view, const Hold& hold, Clock::time_point now,
                                       const Since& since) {
  return emit_with(view, hold, now, &since);
}

ViewWriter::Result ViewWriter::emit_with(const MeetingView& view, const Hold& hold, Clock::time_point now,
                                         const Since* since) {
  if (snapshot_first_) {
    std::vector<ViewOp> ops = snapshot(view, hold);
    if (auto written = write_snapshot(ops); !written) return written;
    shown_.clear();
    summaries_.clear();
    minutes_.clear();
    released.clear();
    last_meta_.reset();
    snapshot_first_ = false;
    remember(ops, now);
    return {};
  }
  std::vector<ViewOp> ops = since ? changes(view, hold, now, *since) : changes(view, hold, now);
  if (ops.empty()) {
    released.clear();
    return {};
  }
  if (auto written = append(ops); !written) return written;
  remember(ops, now);
  released.clear();
  return {};
}

ViewWriter::Result ViewWriter::write_snapshot(const std::vector<ViewOp>& ops) const {
  const std::string body = session::view_body(ops);
  auto lock = atomic::FileLock::take(lock_path_);
  if (!lock) return std::unexpected(lock.error());
  return atomic::write_atomic_str(path_, body);
}

ViewWriter::Result ViewWriter::append(const std::vector<ViewOp>& ops) const {
  std::string body = session::view_body(ops);
  auto lock = atomic::FileLock::take(lock_path_);
  if (!lock) return std::unexpected(lock.error());
  if (auto gate = gate::check(path_); !gate) return gate;
  auto opened = io::open_regular(path_, O_RDWR | O_APPEND | O_CREAT);
  if (!opened) {
    const auto& e = opened.error();
    return std::unexpected(e.os_errno() ? io::Error::os(*e.os_errno(), path_.string()) : e);
  }
  io::Fd fd = std::move(*opened);
  // An append cut short earlier left a part line: start on a fresh line so
  // the first op is not glued onto it (readers skip the part line). The bytes
  // already in the file stay as they are.
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(io::Error::last_os(path_.string()));
  if (st.st_size > 0) {
    char last = '\n';
    if (::pread(fd.get(), &last, 1, st.st_size - 1) != 1) return std::unexpected(io::Error::last_os(path_.string()));
    if (last != '\n') body.insert(body.begin(), '\n');
  }
  return io::write_all(fd.get(), body);
}

void ViewWriter::remember(const std::vector<ViewOp>& ops, Clock::time_point now) {
  for (const auto& op : ops) {
    const std::uint64_t fingerprint = line_fingerprint(op.line());
    if (auto s = std::get_if<Shown>(&op.body)) {
      shown_[s->id] = fingerprint;
    } else if (auto h = std::get_if<Hide>(&op.body)) {
      shown_.erase(h->id);
    } else if (auto s = std::get_if<ShownSummary>(&op.body)) {
      summaries_[s->id] = fingerprint;
    } else if (auto m = std::get_if<ShownMinutes>(&op.body)) {
      minutes_[m->lang] = fingerprint;
    } else {
      last_meta_ = fingerprint;
      last_meta_shape_ = meta_shape(op.to_json());
      last_meta_at_ = now;
    }
  }
}

AppliedLine AppliedLine::in_block(std::shared_ptr<const std::string> block, std::string_view text) {
  AppliedLine out;
  out.block_ = std::move(block);
  out.text_ = text;
  return out;
}

const Json& AppliedLine::json() const {
  if (!tree_) {
    auto parsed = session::parse_text(text_);
    tree_ = parsed ? std::move(*parsed) : Json();
  }
  return *tree_;
}

bool AppliedLine::operator==(const AppliedLine& other) const {
  if (!text_.empty() && text_ == other.text_) return true;
  return json() == other.json();
}

namespace {

enum class Slot : std::uint8_t { show, hide, summary, minutes, meta };

// One line read out and where it goes: the id of a show, hide or summary,
// the language of minutes.
struct Read {
  Slot slot = Slot::meta;
  std::string key;
  AppliedLine line;
};

// The slot an op goes to when it has the key that slot needs.
std::optional<Slot> slot_of(std::string_view op, bool has_id, bool has_lang) {
  if (op == "show" && has_id) return Slot::show;
  if (op == "hide" && has_id) return Slot::hide;
  if (op == "summary" && has_id) return Slot::summary;
  if (op == "minutes" && has_lang) return Slot::minutes;
  if (op == "meta") return Slot::meta;
  return std::nullopt;
}

std::optional<Read> read_placed(AppliedLine line) {
  const Json& tree = line.json();
  if (!tree.is_object()) return std::nullopt;
  auto op_it = tree.find("op");
  if (op_it == tree.end() || !op_it->is_string()) return std::nullopt;
  const auto id = tree.find("id");
  const auto lang = tree.find("lang");
  const bool has_id = id != tree.end() && id->is_string();
  const bool has_lang = lang != tree.end() && lang->is_string();
  const auto slot = slot_of(op_it->get_ref<const std::string&>(), has_id, has_lang);
  if (!slot) return std::nullopt;
  Read out{*slot, {}, {}};
  if (*slot == Slot::minutes)
    out.key = lang->get<std::string>();
  else if (*slot != Slot::meta)
    out.key = id->get<std::string>();
  out.line = std::move(line);
  return out;
}

// Well-formed lines are placed from simdjson's reading, their text kept in
// the block; anything it gives up on is read the strict way.
void read_line(const std::shared_ptr<const std::string>& block, std::string_view line, std::vector<Read>& out,
               const Applied::Seen& seen) {
  if (!line.starts_with('{') && session::is_blank(line)) return;
  const auto end = static_cast<std::size_t>(line.data() + line.size() - block->data());
  auto root = json::parse_dom(line, block->capacity() - end >= simdjson::SIMDJSON_PADDING);
  if (!root) {
    auto parsed = session::parse_text(line);
    if (!parsed) return;
    AppliedLine tree(std::move(*parsed));
    if (seen) seen(nullptr, tree);
    if (auto read = read_placed(std::move(tree))) out.push_back(std::move(*read));
    return;
  }
  if (seen) seen(&*root, AppliedLine::in_block(block, line));
  simdjson::dom::object o;
  std::string_view op, id, lang;
  if (root->get_object().get(o) != simdjson::SUCCESS || o.at_key("op").get_string().get(op) != simdjson::SUCCESS)
    return;
  const bool has_id = o.at_key("id").get_string().get(id) == simdjson::SUCCESS;
  const bool has_lang = o.at_key("lang").get_string().get(lang) == simdjson::SUCCESS;
  const auto slot = slot_of(op, has_id, has_lang);
  if (!slot) return;
  std::string key(*slot == Slot::minutes ? lang : *slot == Slot::meta ? std::string_view() : id);
  out.push_back({*slot, std::move(key), AppliedLine::in_block(block, line)});
}

// Puts the lines read in their places as if one after the other. A show or
// hide leaves its id as it says whatever came before, so only the last of
// each id counts, and those go into the map in key order, each next to the
// one before: a replay of thousands of lines walks the tree once.
void place_all(Applied& a, std::vector<Read>& reads) {
  std::vector<std::uint32_t> order;
  order.reserve(reads.size());
  for (std::uint32_t i = 0; i < reads.size(); ++i) {
    Read& r = reads[i];
    switch (r.slot) {
      case Slot::meta: a.meta = std::move(r.line); break;
      case Slot::minutes: a.minutes.insert_or_assign(std::move(r.key), std::move(r.line)); break;
      case Slot::summary: a.summaries.insert_or_assign(std::move(r.key), std::move(r.line)); break;
      case Slot::show:
      case Slot::hide: order.push_back(i); break;
    }
  }
  std::sort(order.begin(), order.end(), [&](std::uint32_t x, std::uint32_t y) {
    const int c = reads[x].key.compare(reads[y].key);
    return c != 0 ? c < 0 : x < y;
  });
  auto hint = a.lines.begin();
  for (std::size_t i = 0; i < order.size(); ++i) {
    Read& r = reads[order[i]];
    if (i + 1 < order.size() && reads[order[i + 1]].key == r.key) continue;
    if (r.slot == Slot::show) {
      hint = std::next(a.lines.insert_or_assign(hint, std::move(r.key), std::move(r.line)));
    } else if (auto it = a.lines.find(r.key); it != a.lines.end()) {
      hint = a.lines.erase(it);
    }
  }
}

void apply_views(Applied& a, const std::shared_ptr<const std::string>& block, const std::vector<std::string_view>& lines,
                 const Applied::Seen& seen) {
  std::vector<Read> reads;
  reads.reserve(lines.size());
  for (auto line : lines) read_line(block, line, reads, seen);
  place_all(a, reads);
}

}  // namespace

void Applied::apply(Json line) {
  auto read = read_placed(AppliedLine(std::move(line)));
  if (!read) return;
  std::vector<Read> one;
  one.push_back(std::move(*read));
  place_all(*this, one);
}

void Applied::apply_lines(const std::vector<std::string_view>& text_lines) {
  // Copied once into one block the placed lines share.
  std::size_t total = simdjson::SIMDJSON_PADDING;
  for (auto line : text_lines) total += line.size() + 1;
  auto block = std::make_shared<std::string>();
  block->reserve(total);
  std::vector<std::pair<std::size_t, std::size_t>> spans;
  spans.reserve(text_lines.size());
  for (auto line : text_lines) {
    spans.emplace_back(block->size(), line.size());
    block->append(line);
    block->push_back('\n');
  }
  std::vector<std::string_view> views;
  views.reserve(spans.size());
  for (auto [at, n] : spans) views.push_back(std::string_view(*block).substr(at, n));
  apply_views(*this, block, views, {});
}

void Applied::apply_block(std::shared_ptr<const std::string> block, const Seen& seen) {
  apply_views(*this, block, complete_lines(*block), seen);
}

std::optional<std::string> Applied::state() const {
  if (!meta) return std::nullopt;
  auto it = meta->find("state");
  if (it == meta->end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::expected<bool, io::Error> Follower::poll() {
  auto opened = io::open_regular(path_, O_RDONLY);
  if (!opened) {
    const auto& e = opened.error();
    if (!e.is(io::Kind::not_found))
      return std::unexpected(e.os_errno() ? io::Error::os(*e.os_errno(), path_.string()) : e);
    // Nothing to follow yet; a file that went away starts afresh when it comes back.
    const bool had = identity_.has_value() || offset_ > 0;
    identity_.reset();
    held_.reset();
    offset_ = 0;
    if (had) applied_ = Applied{};
    return had;
  }
  io::Fd fd = std::move(*opened);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(io::Error::last_os(path_.string()));

  bool fresh = false;
  const std::pair<dev_t, ino_t> identity{st.st_dev, st.st_ino};
  if (identity_ != identity || static_cast<std::uint64_t>(st.st_size) < offset_) {
    // A snapshot replaced the file: replay it from the start.
    fresh = identity_.has_value() || offset_ > 0;
    applied_ = Applied{};
    offset_ = 0;
    identity_ = identity;
  }

  auto text = std::make_shared<std::string>();
  // Sized once from the file's length, with room for simdjson's padding: a
  // long meeting's first replay reads megabytes and parses them in place.
  // A log past its cap is refused at its size, before any of it is read.
  const std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
  if (size > caps::view_log) return std::unexpected(log::cause::in_file(path_, io::too_large(size, caps::view_log)));
  text->reserve((size > offset_ ? static_cast<std::size_t>(size - offset_) : 0) + simdjson::SIMDJSON_PADDING);
  char buf[65536];
  auto at = static_cast<off_t>(offset_);
  for (;;) {
    const ssize_t got = ::pread(fd.get(), buf, sizeof buf, at);
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(io::Error::last_os(path_.string()));
    }
    if (got == 0) break;
    if (static_cast<std::uint64_t>(at + got) > caps::view_log)
      return std::unexpected(log::cause::in_file(path_, io::grown_too_large(caps::view_log)));
    text->append(buf, static_cast<std::size_t>(got));
    at += got;
  }
  held_ = std::move(fd);
  const auto last = text->rfind('\n');
  if (last == std::string::npos) return fresh;
  offset_ += last + 1;
  applied_.apply_block(std::move(text));
  return true;
}

render::Liveness recorder_liveness(const std::optional<session::State>& state, LivenessFor asker,
                                   const std::function<bool()>& lock_free,
                                   const std::function<session::Recorder(const session::State&)>& recorder) {
  using enum render::Liveness;
  if (!state) return none;
  using session::Recorder;
  const Recorder judged = recorder ? recorder(*state)
                                   : (state->pid && platform::pid_alive(static_cast<std::int32_t>(*state->pid))
                                          ? Recorder::alive
                                          : Recorder::gone);
  const bool live = judged == Recorder::alive;
  // Another computer's recorder may well run: nothing here judges it.
  const bool elsewhere = judged == Recorder::elsewhere;
  switch (state->state) {
    case session::RunState::recording:
      if (live) return alive;
      if (elsewhere) return none;
      if (state->pid) return gone;
      return state->detail == session::Detail::preparing ? none : gone;
    case session::RunState::finalizing:
      if (live) return alive;
      return !elsewhere && lock_free && lock_free() ? left_behind : none;
    default:
      return asker == LivenessFor::missing_view && live ? alive : none;
  }
}

}  // namespace core::contract::view
