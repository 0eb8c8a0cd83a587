#pragma once
// A meeting's package kept in memory by the process that records it, so that
// a view refreshed several times a second does not read and parse the whole
// meeting each time. The files stay the truth: a record is read again only
// when its file is no longer the one last read (another inode, size or change
// time), and transcript.jsonl and summaries.jsonl, which grow only by whole
// appended lines while they stay the same file, are read on from where the
// last read ended. Every file read is held open while it is kept, so that its
// inode number cannot come back as another file's meanwhile.
#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "contract/session/package.hpp"
#include "contract/session/session.hpp"
#include "io/error.hpp"
#include "io/stamp.hpp"
#include "io/fd.hpp"

namespace core::contract::session {

class KeptPackage {
 public:
  // Reads nothing until asked.
  explicit KeptPackage(Session session);

  // The package Session::meeting_view builds its view from, as the files are
  // now: the same records, or the same first failure. Valid until the next call.
  [[nodiscard]] std::expected<const Package*, io::Error> now();

  // What the calls of now() read again since the last take_changes(), so
  // that a view built from the package can follow it piece by piece.
  struct Changes {
    bool meta = true;
    bool state = true;
    bool speakers = true;
    bool manifest = true;
    bool minutes = true;
    bool writing = true;
    // How many records at the front of each list stayed as they were; the rest are new.
    std::size_t summaries_kept = 0;
    std::size_t transcript_kept = 0;
  };
  // The changes so far; the next ones are counted from here.
  Changes take_changes();

  using Stamp = io::Stamp;

 private:
  // One record file as last read, held open.
  class Watch {
   public:
    explicit Watch(std::filesystem::path path) : path_(std::move(path)) {}
    // Whether the file at the path is still the one last read; never before the first read.
    bool unchanged() const;
    // Just before a read: holds the file now at the path and notes its stamp.
    void hold();
    // After a read that failed or saw the file change: the next look reads it again.
    void forget();
    const std::filesystem::path& path() const { return path_; }
    const std::optional<Stamp>& seen() const { return seen_; }
    int held() const { return held_.get(); }
    void saw(Stamp s) { seen_ = s; }

   private:
    std::filesystem::path path_;
    std::optional<Stamp> seen_;
    io::Fd held_;
  };

  // A JSON Lines record file and where its last read ended.
  struct Lines {
    Lines(Watch w, std::size_t cap) : watch(std::move(w)), max_bytes(cap) {}
    Watch watch;
    // The most the file may hold: reading on never takes it past that.
    std::size_t max_bytes;
    std::uint64_t end = 0;
    // The bytes just before `end`, to tell the same file rewritten in place.
    std::string before_end;
    bool grows = false;
  };
  template <class R, class Read>
  [[nodiscard]]
  static std::expected<void, io::Error> keep(Lines& lines, std::vector<R>& records, std::size_t& kept,
                                             const Read& read);
  template <class R>
  static bool read_on(Lines& lines, std::vector<R>& records, const Stamp& now);

  Session session_;
  Package package_;
  Watch meta_;
  Watch state_;
  Watch speakers_;
  Watch manifest_;
  Watch minutes_zh_;
  Watch minutes_en_;
  std::optional<Watch> settings_;
  Lines summaries_;
  Lines transcript_;
  Changes changes_;
};

}  // namespace core::contract::session
