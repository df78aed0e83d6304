#include "transcriber/service/platform/media.hpp"

#include <unistd.h>
#include <algorithm>
#include <array>
#include <cerrno>
#include <string_view>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

#include "common/jsonl/text.hpp"
#include "transcriber/service/decode.hpp"
#include "transcriber/service/error.hpp"
#include "transcriber/service/platform/file.hpp"

namespace vorn::transcriber::platform {
namespace {

constexpr int kBufferSize = 64 * 1024;
// MP4/M4A, Ogg, WAV, Matroska, CAF, FLAC, MP3 and AAC (ADTS) only.
constexpr const char* kFormats = "mov,mp4,m4a,3gp,3g2,mj2,ogg,wav,matroska,webm,caf,flac,mp3,aac";
// AAC, MP3, Vorbis, FLAC, ALAC, ADPCM and PCM.
bool allowed_codec(AVCodecID id) {
  switch (id) {
    case AV_CODEC_ID_AAC:
    case AV_CODEC_ID_MP3:
    case AV_CODEC_ID_VORBIS:
    case AV_CODEC_ID_FLAC:
    case AV_CODEC_ID_ALAC:
      return true;
    default:
      break;
  }
  const char* name = avcodec_get_name(id);
  const std::string_view n = name ? name : "";
  return n.starts_with("pcm_") || n.starts_with("adpcm_");
}

std::string av_text(int err) {
  char buf[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(err, buf, sizeof buf);
  return buf;
}

int read_packet(void* opaque, std::uint8_t* buf, int size) {
  auto* f = static_cast<File*>(opaque);
  try {
    const std::size_t n = f->read(buf, static_cast<std::size_t>(size));
    return n == 0 ? AVERROR_EOF : static_cast<int>(n);
  } catch (...) {
    return AVERROR(EIO);
  }
}

std::int64_t seek(void* opaque, std::int64_t offset, int whence) {
  auto* f = static_cast<File*>(opaque);
  if (whence & AVSEEK_SIZE) return static_cast<std::int64_t>(f->size());
  const off_t r = ::lseek(f->fd(), offset, whence & ~AVSEEK_FORCE);
  return r < 0 ? AVERROR(errno) : r;
}

// Nested opens (playlists, concat lists, references in a container) are refused.
int refuse_open(AVFormatContext*, AVIOContext**, const char*, int, AVDictionary**) {
  return AVERROR(EPERM);
}

}  // namespace

struct Media::State {
  File file;
  AVIOContext* io = nullptr;
  AVFormatContext* fmt = nullptr;
  AVCodecContext* codec = nullptr;
  SwrContext* swr = nullptr;
  int stream = -1;
  std::optional<std::uint32_t> rate;
  std::optional<std::uint64_t> frames;
  // The converter's input description, to rebuild it when a buffer differs.
  int swr_format = -1;
  int swr_rate = 0;
  AVChannelLayout swr_layout{};
  std::vector<float> scratch;

  explicit State(File f) : file(std::move(f)) {}
  ~State() {
    swr_free(&swr);
    av_channel_layout_uninit(&swr_layout);
    avcodec_free_context(&codec);
    avformat_close_input(&fmt);  // frees fmt; our io stays ours
    if (io) {
      av_freep(&io->buffer);
      avio_context_free(&io);
    }
  }
};

std::optional<std::string> extension_hint(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  if (name == "..") return std::nullopt;
  const std::size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return std::nullopt;
  std::string ext = name.substr(dot + 1);
  if (!jsonl::is_utf8(ext)) return std::nullopt;
  return ext;
}

Media::Media(std::unique_ptr<State> s) : s_(std::move(s)) {}
Media::Media(Media&&) noexcept = default;
Media::~Media() = default;

std::optional<std::uint32_t> Media::rate() const {
  return s_->rate;
}
std::optional<std::uint64_t> Media::frames() const {
  return s_->frames;
}

Media Media::open(const std::string& path) {
  std::unique_ptr<State> s;
  try {
    s = std::make_unique<State>(File::open(path));
  } catch (const std::exception& e) {
    throw fail("Cannot open " + path, e);
  }
  av_log_set_level(AV_LOG_QUIET);
  auto* buffer = static_cast<std::uint8_t*>(av_malloc(kBufferSize));
  if (!buffer) throw fail(decode::unreadable(av_text(AVERROR(ENOMEM))));
  s->io = avio_alloc_context(buffer, kBufferSize, 0, &s->file, read_packet, nullptr, seek);
  if (!s->io) {
    av_free(buffer);
    throw fail(decode::unreadable(av_text(AVERROR(ENOMEM))));
  }
  s->fmt = avformat_alloc_context();
  s->fmt->pb = s->io;
  s->fmt->flags |= AVFMT_FLAG_CUSTOM_IO;
  s->fmt->io_open = refuse_open;
  s->fmt->format_whitelist = av_strdup(kFormats);
  s->fmt->protocol_whitelist = av_strdup("none");
  const auto ext = extension_hint(path);
  const std::string hint = ext ? "media." + *ext : "";
  int err = avformat_open_input(&s->fmt, hint.c_str(), nullptr, nullptr);
  if (err < 0) throw fail(decode::unreadable(av_text(err)));
  avformat_find_stream_info(s->fmt, nullptr);
  s->stream = av_find_best_stream(s->fmt, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
  if (s->stream < 0) throw fail("The file has no audio track.");
  AVStream* st = s->fmt->streams[s->stream];
  const AVCodecParameters* par = st->codecpar;
  if (par->codec_type != AVMEDIA_TYPE_AUDIO || par->codec_id == AV_CODEC_ID_NONE) {
    throw fail("The file's audio track has no codec Ostrel knows.");
  }
  if (par->sample_rate > 0) s->rate = static_cast<std::uint32_t>(par->sample_rate);
  if (st->duration > 0 && st->duration != AV_NOPTS_VALUE && par->sample_rate > 0) {
    const std::int64_t n =
        av_rescale_q(st->duration, st->time_base, AVRational{1, par->sample_rate});
    if (n > 0) s->frames = static_cast<std::uint64_t>(n);
  }
  const AVCodec* dec = allowed_codec(par->codec_id) ? avcodec_find_decoder(par->codec_id) : nullptr;
  if (!dec) throw fail(decode::undecodable("core (codec): unsupported audio codec"));
  s->codec = avcodec_alloc_context3(dec);
  if (!s->codec) throw fail(decode::undecodable(av_text(AVERROR(ENOMEM))));
  if ((err = avcodec_parameters_to_context(s->codec, par)) < 0 ||
      (err = avcodec_open2(s->codec, dec, nullptr)) < 0) {
    throw fail(decode::undecodable(av_text(err)));
  }
  return Media(std::move(s));
}

void Media::decode(const OnBuffer& on_buffer) {
  State& s = *s_;
  AVPacket* pkt = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  struct Free {
    AVPacket*& p;
    AVFrame*& f;
    ~Free() {
      av_packet_free(&p);
      av_frame_free(&f);
    }
  } guard{pkt, frame};

  // Converts one frame to interleaved floats (swresample at the same rate) and hands it on.
  auto deliver = [&]() -> bool {
    AVChannelLayout layout{};
    if (frame->ch_layout.nb_channels > 0) {
      av_channel_layout_copy(&layout, &frame->ch_layout);
    } else {
      av_channel_layout_default(&layout, std::max(s.codec->ch_layout.nb_channels, 1));
    }
    if (layout.order == AV_CHANNEL_ORDER_UNSPEC) {
      const int n = layout.nb_channels;
      av_channel_layout_uninit(&layout);
      av_channel_layout_default(&layout, n);
    }
    const int rate = frame->sample_rate > 0 ? frame->sample_rate : s.codec->sample_rate;
    if (!s.swr || s.swr_format != frame->format || s.swr_rate != rate ||
        av_channel_layout_compare(&s.swr_layout, &layout) != 0) {
      swr_free(&s.swr);
      int e = swr_alloc_set_opts2(&s.swr, &layout, AV_SAMPLE_FMT_FLT, std::max(rate, 1), &layout,
                                  static_cast<AVSampleFormat>(frame->format), std::max(rate, 1), 0,
                                  nullptr);
      if (e >= 0) e = swr_init(s.swr);
      if (e < 0) {
        av_channel_layout_uninit(&layout);
        throw fail("Decoding the audio failed: " + av_text(e));
      }
      s.swr_format = frame->format;
      s.swr_rate = rate;
      av_channel_layout_uninit(&s.swr_layout);
      av_channel_layout_copy(&s.swr_layout, &layout);
    }
    const int channels = layout.nb_channels;
    av_channel_layout_uninit(&layout);
    s.scratch.resize(static_cast<std::size_t>(frame->nb_samples) *
                     static_cast<std::size_t>(channels));
    auto* out = reinterpret_cast<std::uint8_t*>(s.scratch.data());
    const int got =
        swr_convert(s.swr, &out, frame->nb_samples,
                    const_cast<const std::uint8_t**>(frame->extended_data), frame->nb_samples);
    if (got < 0) throw fail("Decoding the audio failed: " + av_text(got));
    return on_buffer(
        s.scratch.data(), static_cast<std::size_t>(got) * static_cast<std::size_t>(channels),
        static_cast<std::size_t>(channels), static_cast<std::uint32_t>(std::max(rate, 0)));
  };
  // Takes every frame the decoder has ready; false when on_buffer asked to stop.
  auto drain = [&]() -> bool {
    for (;;) {
      const int r = avcodec_receive_frame(s.codec, frame);
      if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return true;
      if (r == AVERROR_INVALIDDATA) continue;
      if (r < 0) throw fail("Decoding the audio failed: " + av_text(r));
      const bool go_on = deliver();
      av_frame_unref(frame);
      if (!go_on) return false;
    }
  };

  int damaged_reads = 0;
  for (;;) {
    const int r = av_read_frame(s.fmt, pkt);
    if (r == AVERROR_EOF) break;
    if (r == AVERROR_INVALIDDATA) {
      // A damaged stretch: skip it, but do not spin on a reader that never moves on.
      if (++damaged_reads > 1000) throw fail("Reading the file failed: " + av_text(r));
      continue;
    }
    if (r < 0) throw fail("Reading the file failed: " + av_text(r));
    damaged_reads = 0;
    if (pkt->stream_index != s.stream) {
      av_packet_unref(pkt);
      continue;
    }
    const int e = avcodec_send_packet(s.codec, pkt);
    av_packet_unref(pkt);
    if (e < 0 && e != AVERROR_INVALIDDATA && e != AVERROR(EAGAIN)) {
      throw fail("Decoding the audio failed: " + av_text(e));
    }
    if (!drain()) return;
  }
  // The decoder's last frames.
  avcodec_send_packet(s.codec, nullptr);
  drain();
}

}  // namespace vorn::transcriber::platform
