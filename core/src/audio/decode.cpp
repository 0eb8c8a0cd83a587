/*
 * Turns a compressed or PCM audio file into a 16 kHz mono WAV with FFmpeg, whose libraries are
 * loaded at run time and called through one shared table of function pointers. open_input comes
 * first in each FFmpeg path: it loads the table, silences the logs and opens the container over
 * our own reader, and the av() calls after it rely on that. In decode_into, packets of one stream
 * go to the decoder, and its frames become interleaved floats, then mono, lose their priming, are
 * resampled and reach the writer. Failures travel as FFmpeg error codes until they are turned into
 * a log cause and a text. decodable and header_duration_s use the same opening steps but decode no
 * stream to a file.
 */
#include "audio/decode.hpp"

#include <array>
#include <cerrno>
#include <mutex>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include <fmt/format.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/dict.h>
#include <libavutil/error.h>
#include <libavutil/log.h>
#include <libavutil/mem.h>
#include <libswresample/swresample.h>
}

#ifndef QUORVEL_AVFORMAT_SONAME
#error "the build names the decoder libraries' SONAMEs"
#endif

#include "audio/opened.hpp"
#include "audio/priming.hpp"
#include "audio/resample.hpp"
#include "audio/wav.hpp"
#include "platform/lasting.hpp"
#include "platform/shared_library.hpp"
#include "text/utf8.hpp"

namespace core::audio::decode {

namespace {

namespace so = platform::shared_library;

// The decoder's libraries, opened on the first decode rather than at every
// start of the program (with what they bring, about 85 ms). The functions
// keep their own names and the types of their own headers.
struct Av {
  // libavutil
  decltype(&::av_strerror) av_strerror = nullptr;
  decltype(&::av_freep) av_freep = nullptr;
  decltype(&::av_log_set_level) av_log_set_level = nullptr;
  decltype(&::av_malloc) av_malloc = nullptr;
  decltype(&::av_free) av_free = nullptr;
  decltype(&::av_dict_set) av_dict_set = nullptr;
  decltype(&::av_dict_free) av_dict_free = nullptr;
  decltype(&::av_dict_get) av_dict_get = nullptr;
  decltype(&::av_frame_alloc) av_frame_alloc = nullptr;
  decltype(&::av_frame_free) av_frame_free = nullptr;
  decltype(&::av_frame_unref) av_frame_unref = nullptr;
  decltype(&::av_channel_layout_copy) av_channel_layout_copy = nullptr;
  decltype(&::av_channel_layout_default) av_channel_layout_default = nullptr;
  decltype(&::av_channel_layout_uninit) av_channel_layout_uninit = nullptr;
  // libswresample
  decltype(&::swr_alloc_set_opts2) swr_alloc_set_opts2 = nullptr;
  decltype(&::swr_init) swr_init = nullptr;
  decltype(&::swr_convert) swr_convert = nullptr;
  decltype(&::swr_free) swr_free = nullptr;
  // libavcodec
  decltype(&::avcodec_find_decoder) avcodec_find_decoder = nullptr;
  decltype(&::avcodec_alloc_context3) avcodec_alloc_context3 = nullptr;
  decltype(&::avcodec_parameters_to_context) avcodec_parameters_to_context = nullptr;
  decltype(&::avcodec_open2) avcodec_open2 = nullptr;
  decltype(&::avcodec_send_packet) avcodec_send_packet = nullptr;
  decltype(&::avcodec_receive_frame) avcodec_receive_frame = nullptr;
  decltype(&::avcodec_free_context) avcodec_free_context = nullptr;
  decltype(&::av_packet_alloc) av_packet_alloc = nullptr;
  decltype(&::av_packet_unref) av_packet_unref = nullptr;
  decltype(&::av_packet_free) av_packet_free = nullptr;
  // libavformat
  decltype(&::avio_alloc_context) avio_alloc_context = nullptr;
  decltype(&::avio_context_free) avio_context_free = nullptr;
  decltype(&::avformat_alloc_context) avformat_alloc_context = nullptr;
  decltype(&::avformat_open_input) avformat_open_input = nullptr;
  decltype(&::avformat_find_stream_info) avformat_find_stream_info = nullptr;
  decltype(&::avformat_close_input) avformat_close_input = nullptr;
  decltype(&::av_find_best_stream) av_find_best_stream = nullptr;
  decltype(&::av_read_frame) av_read_frame = nullptr;
};

// The field and the symbol come from one token, so a pointer cannot be bound under another
// function's name.
#define BIND(name) bind(table.name, #name)
// The four fill functions together cover each field of Av. A function added to the struct needs a
// line in the one for its own library, or its pointer stays null and the first call through it
// crashes.
void fill_avutil(const so::Binder& bind, Av& table) {
  BIND(av_strerror);
  BIND(av_freep);
  BIND(av_log_set_level);
  BIND(av_malloc);
  BIND(av_free);
  BIND(av_dict_set);
  BIND(av_dict_free);
  BIND(av_dict_get);
  BIND(av_frame_alloc);
  BIND(av_frame_free);
  BIND(av_frame_unref);
  BIND(av_channel_layout_copy);
  BIND(av_channel_layout_default);
  BIND(av_channel_layout_uninit);
}

void fill_swresample(const so::Binder& bind, Av& table) {
  BIND(swr_alloc_set_opts2);
  BIND(swr_init);
  BIND(swr_convert);
  BIND(swr_free);
}

void fill_avcodec(const so::Binder& bind, Av& table) {
  BIND(avcodec_find_decoder);
  BIND(avcodec_alloc_context3);
  BIND(avcodec_parameters_to_context);
  BIND(avcodec_open2);
  BIND(avcodec_send_packet);
  BIND(avcodec_receive_frame);
  BIND(avcodec_free_context);
  BIND(av_packet_alloc);
  BIND(av_packet_unref);
  BIND(av_packet_free);
}

void fill_avformat(const so::Binder& bind, Av& table) {
  BIND(avio_alloc_context);
  BIND(avio_context_free);
  BIND(avformat_alloc_context);
  BIND(avformat_open_input);
  BIND(avformat_find_stream_info);
  BIND(avformat_close_input);
  BIND(av_find_best_stream);
  BIND(av_read_frame);
}
#undef BIND

using LoadedAv = so::Bound<Av>;

// Opened once for every thread and kept to the end of the process.
const std::expected<LoadedAv, so::LoadError>& loaded_av() {
  // The static is initialised under the language's own lock, so threads that race here wait for
  // one load. A failed load is stored too: later calls get the same error and do not try again.
  // The libraries are listed so that each follows those it depends on.
  static platform::Lasting<const std::expected<LoadedAv, so::LoadError>> once(so::open_table<Av>({
      {QUORVEL_AVUTIL_SONAME, fill_avutil},
      {QUORVEL_SWRESAMPLE_SONAME, fill_swresample},
      {QUORVEL_AVCODEC_SONAME, fill_avcodec},
      {QUORVEL_AVFORMAT_SONAME, fill_avformat},
  }));
  return *once;
}

// The table, once open_input has found the libraries.
const Av& av() { return loaded_av()->table; }

// The demuxers of the formats we read; anything else (playlists, concat,
// images, network formats) is refused by name.
constexpr const char* allowed_demuxers = "mov,mp3,aiff,wav";
// Bytes libavformat buffers between calls to read_packet.
constexpr int stream_buffer = 64 * 1024;

// Gives a text even for codes FFmpeg does not know, as av_strerror then writes a generic one. The
// libraries must be loaded already.
std::string av_text(int err) {
  std::array<char, AV_ERROR_MAX_STRING_SIZE> buf{};
  av().av_strerror(err, buf.data(), buf.size());
  return buf.data();
}

// The cause of a decoder failure.
log::Cause av_cause(int err) {
  // The named codes are compared before the errno range below, because ENOMEM, E2BIG, ENOSYS and
  // ESPIPE are errno values as well and would otherwise come out as plain I/O causes.
  if (err == AVERROR_INVALIDDATA || err == AVERROR_BUG || err == AVERROR_BUG2 || err == AVERROR_EOF)
    return log::Cause::make("malformed");
  if (err == AVERROR_PATCHWELCOME || err == AVERROR(ENOSYS) || err == AVERROR_DECODER_NOT_FOUND ||
      err == AVERROR_DEMUXER_NOT_FOUND || err == AVERROR_STREAM_NOT_FOUND || err == AVERROR_OPTION_NOT_FOUND)
    return log::Cause::make("unsupported");
  if (err == AVERROR(ENOMEM) || err == AVERROR(E2BIG)) return log::Cause::make("limit");
  if (err == AVERROR(ESPIPE)) return log::Cause::make("seek");
  // AVERROR negates an errno, so -5 gives back OS error 5. FFmpeg's own codes are built from
  // four-character tags and lie far below -4096, so they miss this range and end as malformed.
  if (err < 0 && err > -4096) return log::Cause::io(io::Error::os(-err));
  return log::Cause::make("malformed");
}

// Our reader behind libavformat's I/O: positional reads over the opened file.
int read_packet(void* opaque, std::uint8_t* buf, int size) {
  // The opaque pointer is the reader inside Input, handed over in open_input.
  auto* at = static_cast<At*>(opaque);
  auto n = at->read(std::span(reinterpret_cast<std::byte*>(buf), static_cast<std::size_t>(size)));
  // libavformat understands only negative codes, so an error that carries no OS number goes on as
  // EIO.
  if (!n) return AVERROR(n.error().os_errno().value_or(EIO));
  // The end has to be told as AVERROR_EOF: libavformat does not take a count of 0 for the end of
  // the file.
  if (*n == 0) return AVERROR_EOF;
  return static_cast<int>(*n);
}

std::int64_t seek_packet(void* opaque, std::int64_t offset, int whence) {
  auto* at = static_cast<At*>(opaque);
  // AVSEEK_FORCE is a flag that may be or-ed into whence. With it left in, none of the comparisons
  // below would match.
  whence &= ~AVSEEK_FORCE;
  // This is a question about the total size, not a move, so the reader's position stays as it is.
  if (whence == AVSEEK_SIZE) return static_cast<std::int64_t>(at->len());
  At::From from = whence == SEEK_SET ? At::From::start : whence == SEEK_END ? At::From::end : At::From::current;
  if (whence != SEEK_SET && whence != SEEK_CUR && whence != SEEK_END) return AVERROR(EINVAL);
  auto to = at->seek(from, offset);
  if (!to) return AVERROR(EINVAL);
  return static_cast<std::int64_t>(*to);
}

// Nested opens (external references, playlists' entries) are never allowed.
int refuse_open(AVFormatContext*, AVIOContext**, const char*, int, AVDictionary**) { return AVERROR(EPERM); }

// Owns the reader and the libavformat objects built on it. AVIOContext keeps a raw pointer to the
// reader member, so an Input must stay at one address: the deleted copy constructor also rules out
// moves, and open_input hands it round in a unique_ptr.
struct Input {
  At reader;
  AVIOContext* io = nullptr;
  AVFormatContext* fmt = nullptr;
  Input(At r) : reader(std::move(r)) {}
  Input(const Input&) = delete;
  ~Input() {
    // The format context goes first, since it still refers to io. With AVFMT_FLAG_CUSTOM_IO set,
    // closing it leaves io to us.
    if (fmt) av().avformat_close_input(&fmt);
    if (io) {
      // The buffer is freed through io, not through the pointer first passed in, because
      // libavformat may have replaced it with another. avio_context_free does not free it.
      av().av_freep(&io->buffer);
      av().avio_context_free(&io);
    }
  }
};

// What open_input reports. to_wav_16k_mono and decodable pass its cause and text on as
// DecodeError::Undecodable, even for a file that could not be opened; header_duration_s turns it
// into nullopt.
struct Failure {
  enum class Kind { io, av, no_audio } kind;
  log::Cause cause = log::Cause::make("malformed");
  std::string text;
};

// The log level is global to libavutil, so setting it once covers all threads. It goes through the
// table and must therefore follow the loading.
void quiet_library_logs() {
  static std::once_flag once;
  std::call_once(once, [] { av().av_log_set_level(AV_LOG_QUIET); });
}

// Opens the container through our reader, with only our demuxers allowed.
std::expected<std::unique_ptr<Input>, Failure> open_input(const std::filesystem::path& path) {
  if (const auto& libraries = loaded_av(); !libraries) {
    // Libraries that could not be mapped for lack of memory: memory ran out,
    // which goes on as std::bad_alloc to be told as such where it is caught.
    if (libraries.error().os_errno == ENOMEM) throw std::bad_alloc();
    return std::unexpected(
        Failure{Failure::Kind::av, log::Cause::make("library_missing"), libraries.error().message()});
  }
  quiet_library_logs();
  auto opened = opened::open(path);
  if (!opened) return std::unexpected(Failure{Failure::Kind::io, log::Cause::io(opened.error()), opened.error().message()});
  auto at = opened->at(0);
  if (!at) return std::unexpected(Failure{Failure::Kind::io, log::Cause::io(at.error()), at.error().message()});
  auto in = std::make_unique<Input>(std::move(*at));
  // The buffer must come from av_malloc, as libavformat may free or reallocate it by itself.
  auto* buf = static_cast<unsigned char*>(av().av_malloc(stream_buffer));
  if (!buf) return std::unexpected(Failure{Failure::Kind::av, log::Cause::make("limit"), "out of memory"});
  in->io = av().avio_alloc_context(buf, stream_buffer, 0, &in->reader, read_packet, nullptr, seek_packet);
  if (!in->io) {
    // Until avio_alloc_context succeeds the buffer belongs to no context, so ~Input would not find
    // it.
    av().av_free(buf);
    return std::unexpected(Failure{Failure::Kind::av, log::Cause::make("limit"), "out of memory"});
  }
  in->fmt = av().avformat_alloc_context();
  if (!in->fmt) return std::unexpected(Failure{Failure::Kind::av, log::Cause::make("limit"), "out of memory"});
  // The context must have its I/O, flag and open callback before avformat_open_input, which then
  // reads through pb instead of opening the name.
  in->fmt->pb = in->io;
  in->fmt->flags |= AVFMT_FLAG_CUSTOM_IO;
  in->fmt->io_open = refuse_open;
  AVDictionary* opts = nullptr;
  av().av_dict_set(&opts, "format_whitelist", allowed_demuxers, 0);
  av().av_dict_set(&opts, "protocol_whitelist", "", 0);
  // The name is only a hint for probing by extension: nothing is opened by it.
  const std::string hint = path.filename().string();
  // On failure this call frees the format context and nulls in->fmt, so ~Input then has only io
  // left to release.
  int rc = av().avformat_open_input(&in->fmt, hint.c_str(), nullptr, &opts);
  // The call leaves the options it did not use in opts, so the dictionary is freed on success and
  // failure alike, before rc is looked at.
  av().av_dict_free(&opts);
  if (rc < 0) return std::unexpected(Failure{Failure::Kind::av, av_cause(rc), av_text(rc)});
  return in;
}

// Holds the decoder's objects for one decode_into call. Each pointer is null until its allocation
// succeeds, so a return at any step frees just what exists.
struct Codec {
  AVCodecContext* ctx = nullptr;
  SwrContext* swr = nullptr;
  AVPacket* pkt = nullptr;
  AVFrame* frame = nullptr;
  ~Codec() {
    if (frame) av().av_frame_free(&frame);
    if (pkt) av().av_packet_free(&pkt);
    if (swr) av().swr_free(&swr);
    if (ctx) av().avcodec_free_context(&ctx);
  }
};

// Decodes into the writer; the failure leaves the file for the caller to remove.
std::expected<void, DecodeError> decode_into(const std::filesystem::path& input, Input& in, int stream, WavWriter& out) {
  auto undecodable = [&](int err) { return DecodeError(DecodeError::Undecodable{input, av_cause(err), av_text(err)}); };
  auto output_failure = [&](const io::Error& e) {
    return DecodeError(DecodeError::Output{input, log::Cause::io(e), e.message()});
  };
  AVStream* st = in.fmt->streams[stream];
  const AVCodec* codec = av().avcodec_find_decoder(st->codecpar->codec_id);
  if (!codec) return std::unexpected(undecodable(AVERROR_DECODER_NOT_FOUND));
  Codec c;
  c.ctx = av().avcodec_alloc_context3(codec);
  c.pkt = av().av_packet_alloc();
  c.frame = av().av_frame_alloc();
  // The three allocations are checked together; those that succeeded are freed by ~Codec.
  if (!c.ctx || !c.pkt || !c.frame) return std::unexpected(undecodable(AVERROR(ENOMEM)));
  if (int rc = av().avcodec_parameters_to_context(c.ctx, st->codecpar); rc < 0) return std::unexpected(undecodable(rc));
  // Tells the decoder the unit of the packets' timestamps, which the codec parameters do not
  // carry.
  c.ctx->pkt_timebase = st->time_base;
  if (int rc = av().avcodec_open2(c.ctx, codec, nullptr); rc < 0) return std::unexpected(undecodable(rc));

  // FFmpeg's mov and mp3 demuxers already drop the priming their edit lists,
  // iTunSMPB tags and LAME headers state: dropping it here too would cut audio.
  const std::string demuxer = in.fmt->iformat->name;
  // The mov demuxer's name is a comma-separated list of formats, hence the prefix test; mp3 is a
  // single name.
  const bool container_drops_priming = demuxer.starts_with("mov") || demuxer == "mp3";
  std::uint64_t priming = 0;
  if (!container_drops_priming) {
    // 16000 stands in where the container states no rate, so that a rate of 0 is not passed on.
    const std::uint32_t rate = st->codecpar->sample_rate > 0 ? static_cast<std::uint32_t>(st->codecpar->sample_rate) : 16000;
    // An edit list wins; the iTunSMPB tag is consulted only when there is none, and a tag that
    // gives no value means nothing is cut.
    if (auto f = priming::from_edit_list_of(in.reader, rate)) {
      priming = *f;
    } else if (const AVDictionaryEntry* tag = av().av_dict_get(in.fmt->metadata, "iTunSMPB", nullptr, 0)) {
      priming = priming::from_itunsmpb(tag->value).value_or(0);
    }
  }

  // Built from the first decoded frame, not from the header, because the decoder's output rate is
  // what counts: for HE-AAC it can be twice the rate the stream states.
  std::optional<resample::Resampler> resampler;
  int first_rate = 0, first_channels = 0;
  // Both count mono samples at the source rate: kept those passed to the resampler, dropped those
  // cut as priming. dropped never exceeds priming.
  std::uint64_t kept = 0, dropped = 0;
  std::vector<float> interleaved, mono, resampled;

  // Takes the frame in c.frame through to the writer. The resampler and the converter are made on
  // the first call and reused, so later frames must keep the first one's rate and channel count; a
  // change ends the decode.
  auto take_frame = [&]() -> std::expected<void, DecodeError> {
    AVFrame* f = c.frame;
    const int channels = std::max(1, f->ch_layout.nb_channels);
    if (!resampler) {
      first_rate = f->sample_rate;
      first_channels = channels;
      resampler.emplace(static_cast<std::uint32_t>(std::max(0, f->sample_rate)));
    } else if (f->sample_rate != first_rate || channels != first_channels) {
      return std::unexpected(DecodeError(DecodeError::Output{
          input, log::Cause::make("shape_changed"),
          fmt::format("the audio changed shape part way through: {} channels at {} Hz, was {} at {}", channels,
                      f->sample_rate, first_channels, first_rate)}));
    }
    // This converter changes only the sample format, to interleaved float. Layout and rate are the
    // same on both sides, so a frame yields no more samples than it brought.
    if (!c.swr) {
      AVChannelLayout layout{};
      // A frame whose layout cannot be copied or names no channel gets FFmpeg's default layout for
      // the channel count.
      if (av().av_channel_layout_copy(&layout, &f->ch_layout) < 0 || layout.nb_channels < 1)
        av().av_channel_layout_default(&layout, channels);
      int rc = av().swr_alloc_set_opts2(&c.swr, &layout, AV_SAMPLE_FMT_FLT, f->sample_rate, &layout,
                                   static_cast<AVSampleFormat>(f->format), f->sample_rate, 0, nullptr);
      // The converter holds its own copy of the layout, so ours is released before either outcome
      // is checked.
      av().av_channel_layout_uninit(&layout);
      if (rc < 0 || (rc = av().swr_init(c.swr)) < 0) return std::unexpected(undecodable(rc));
    }
    // 1024 samples in 2 channels need room for 2048 floats; the vector is cut to what was really
    // converted afterwards.
    interleaved.resize(static_cast<std::size_t>(f->nb_samples) * channels);
    auto* dst = reinterpret_cast<std::uint8_t*>(interleaved.data());
    // extended_data, not data, since planar audio with more than 8 channels has planes that data
    // has no room for.
    int got = av().swr_convert(c.swr, &dst, f->nb_samples, const_cast<const std::uint8_t**>(f->extended_data), f->nb_samples);
    if (got < 0) return std::unexpected(undecodable(got));
    interleaved.resize(static_cast<std::size_t>(got) * channels);
    resample::downmix_to_mono(interleaved, static_cast<std::uint16_t>(channels), mono);
    std::span<const float> rest(mono);
    // Priming can span several frames. With 2112 to drop and frames of 1024, the first two go
    // whole, the third loses 64 and keeps 960. The cut comes before resampling because the count
    // is in source samples.
    if (dropped < priming) {
      const auto n = std::min<std::uint64_t>(priming - dropped, rest.size());
      rest = rest.subspan(n);
      dropped += n;
    }
    resampled.clear();
    resampler->push(rest, resampled);
    if (auto w = out.write(resampled); !w) return std::unexpected(output_failure(w.error()));
    kept += rest.size();
    return {};
  };

  // Takes all the frames the decoder has ready. EAGAIN means it wants another packet and EOF that
  // it is flushed, so both are a normal end.
  auto drain = [&]() -> std::expected<void, DecodeError> {
    for (;;) {
      int rc = av().avcodec_receive_frame(c.ctx, c.frame);
      if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return {};
      // A damaged frame is passed over and the next one asked for.
      if (rc == AVERROR_INVALIDDATA || rc == AVERROR(EIO)) continue;
      if (rc < 0) return std::unexpected(undecodable(rc));
      auto t = take_frame();
      // Released before the result is checked, so a failed frame lets go of its buffers too.
      av().av_frame_unref(c.frame);
      if (!t) return t;
    }
  };

  for (;;) {
    int rc = av().av_read_frame(in.fmt, c.pkt);
    // A read error ends the loop as the end of the file does, so the audio decoded up to there is
    // still written out.
    if (rc == AVERROR_EOF || rc == AVERROR(EIO)) break;
    if (rc < 0) return std::unexpected(undecodable(rc));
    if (c.pkt->stream_index != stream) {
      av().av_packet_unref(c.pkt);
      continue;
    }
    rc = av().avcodec_send_packet(c.ctx, c.pkt);
    // The decoder takes its own reference to what it needs, so the packet is released whether or
    // not it was accepted.
    av().av_packet_unref(c.pkt);
    // A damaged packet is skipped; the rest of the file still decodes.
    if (rc < 0 && rc != AVERROR_INVALIDDATA && rc != AVERROR(EIO) && rc != AVERROR(EAGAIN))
      return std::unexpected(undecodable(rc));
    if (auto d = drain(); !d) return d;
  }
  // A null packet marks the end of input and makes the decoder hand out the frames it was still
  // holding back.
  if (av().avcodec_send_packet(c.ctx, nullptr) >= 0) {
    if (auto d = drain(); !d) return d;
  }
  // Also guards the flush below: kept above 0 means take_frame has run, so the resampler exists.
  if (kept == 0) return std::unexpected(DecodeError(DecodeError::NoAudioTrack{input}));
  resampled.clear();
  // Fetches the tail the resampler still holds. It must follow the last push and be written before
  // finish.
  resampler->flush(resampled);
  if (auto w = out.write(resampled); !w) return std::unexpected(output_failure(w.error()));
  if (auto f = out.finish(); !f) return std::unexpected(output_failure(f.error()));
  return {};
}

// The default audio stream, or -1.
int audio_stream(AVFormatContext* fmt) {
  // No stream is asked for by number and no decoder is looked up, so the stream found may still
  // have none; the callers that need one check for it.
  int s = av().av_find_best_stream(fmt, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
  if (s < 0 || fmt->streams[s]->codecpar->codec_type != AVMEDIA_TYPE_AUDIO) return -1;
  return s;
}

}  // namespace

// "talk.m4a" gives "talk.16k.wav". Only the last extension is dropped, so inputs that differ in
// nothing else share one name and, in one folder, one output path.
std::filesystem::path decoded_name(const std::filesystem::path& input) {
  std::string stem = input.has_stem() ? text::utf8::replaced(input.stem().native()) : std::string();
  if (stem.empty()) stem = "audio";
  return stem + ".16k.wav";
}

std::expected<std::filesystem::path, DecodeError> to_wav_16k_mono(const std::filesystem::path& input,
                                                                 const std::filesystem::path& folder) {
  const std::filesystem::path out_path = folder / decoded_name(input);
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) {
    auto e = io::Error::os(ec.value());
    return std::unexpected(DecodeError(DecodeError::Output{input, log::Cause::io(e), e.message()}));
  }
  auto in = open_input(input);
  if (!in) {
    return std::unexpected(DecodeError(DecodeError::Undecodable{input, in.error().cause, in.error().text}));
  }
  // Opening alone may leave the codec parameters incomplete; this reads some packets to fill them
  // in before a stream is chosen.
  if (int rc = av().avformat_find_stream_info((*in)->fmt, nullptr); rc < 0)
    return std::unexpected(DecodeError(DecodeError::Undecodable{input, av_cause(rc), av_text(rc)}));
  const int stream = audio_stream((*in)->fmt);
  if (stream < 0) return std::unexpected(DecodeError(DecodeError::NoAudioTrack{input}));

  // Created only after the input has proved to have an audio stream, so an input refused earlier
  // leaves no file behind.
  auto writer = WavWriter::create(out_path);
  if (!writer) {
    return std::unexpected(DecodeError(DecodeError::Output{input, log::Cause::io(writer.error()), writer.error().message()}));
  }
  auto done = decode_into(input, **in, stream, *writer);
  // The writer is moved into a scope that ends at once, so it is destroyed before its file is
  // removed.
  if (!done) {
    { WavWriter drop = std::move(*writer); }
    // The error code is ignored, so a failed removal does not hide why the decode failed.
    std::filesystem::remove(out_path, ec);
    return std::unexpected(done.error());
  }
  return out_path;
}

// Follows to_wav_16k_mono up to the decoder lookup and creates nothing. The decoder is found but
// not opened, so a decode can still fail after this succeeds.
std::expected<void, DecodeError> decodable(const std::filesystem::path& input) {
  auto in = open_input(input);
  if (!in) return std::unexpected(DecodeError(DecodeError::Undecodable{input, in.error().cause, in.error().text}));
  if (int rc = av().avformat_find_stream_info((*in)->fmt, nullptr); rc < 0)
    return std::unexpected(DecodeError(DecodeError::Undecodable{input, av_cause(rc), av_text(rc)}));
  const int stream = audio_stream((*in)->fmt);
  if (stream < 0) return std::unexpected(DecodeError(DecodeError::NoAudioTrack{input}));
  if (!av().avcodec_find_decoder((*in)->fmt->streams[stream]->codecpar->codec_id))
    return std::unexpected(DecodeError(DecodeError::Undecodable{input, av_cause(AVERROR_DECODER_NOT_FOUND),
                                                                av_text(AVERROR_DECODER_NOT_FOUND)}));
  return {};
}

namespace {

// A PCM WAV whose data chunk the file holds whole: its length as FFmpeg's WAV
// reader states it (whole frames of the declared data, counted in the
// sample rate's time base), without loading FFmpeg.
std::optional<double> pcm_wav_duration_s(const std::filesystem::path& path) {
  auto opened = opened::open(path);
  if (!opened) return std::nullopt;
  auto at = opened->at(0);
  if (!at) return std::nullopt;
  const auto h = read_wav_header(*at);
  // A data chunk shorter than its header declares is left to FFmpeg, as is a header without
  // channels or rate.
  if (!h || h->declared_len != h->data_len || h->channels == 0 || h->sample_rate == 0) return std::nullopt;
  const bool pcm = h->format == WavHeader::Format::integer
                       ? h->bits == 8 || h->bits == 16 || h->bits == 24 || h->bits == 32
                       : h->format == WavHeader::Format::floating && (h->bits == 32 || h->bits == 64);
  // 176400 bytes of 16-bit stereo are 176400 * 8 / 32 = 44100 frames, one second at 44100 Hz. The
  // division drops an incomplete last frame.
  const std::uint64_t frames = pcm ? h->data_len * 8 / (std::uint64_t{h->channels} * h->bits) : 0;
  if (frames == 0) return std::nullopt;
  // Multiplies by the reciprocal, as header_duration_s does with av_q2d, so both ways round alike.
  return static_cast<double>(frames) * (1.0 / static_cast<double>(h->sample_rate));
}

}  // namespace

// Tries the plain WAV reading first and opens FFmpeg only when that gives nothing. Failures become
// nullopt, except that std::bad_alloc from open_input passes through.
std::optional<double> header_duration_s(const std::filesystem::path& path) {
  if (auto wav = pcm_wav_duration_s(path)) return wav;
  auto in = open_input(path);
  if (!in) return std::nullopt;
  const int stream = audio_stream((*in)->fmt);
  if (stream < 0) return std::nullopt;
  const AVStream* st = (*in)->fmt->streams[stream];
  // The duration counts ticks of time_base: 441000 ticks of 1/44100 s are 10 s. Stream info is not
  // probed here, so a length still unknown after opening gives nullopt.
  if (st->duration == AV_NOPTS_VALUE || st->duration <= 0 || st->codecpar->sample_rate <= 0) return std::nullopt;
  return static_cast<double>(st->duration) * av_q2d(st->time_base);
}

}  // namespace core::audio::decode
