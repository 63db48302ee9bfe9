/*
 * Builds bodies of blanks compressed in one of three encodings, plus gzip bodies of repeated text,
 * without holding the expanded form in memory. A request for a body first looks in a process-wide
 * map under a mutex and runs an encoder on a miss. The brotli and zstd encoders share one feeder
 * that hands them blanks in pieces and marks the last one, which is their signal to finish the
 * stream. The gzip path goes through the general repeated-text function, with a single blank as
 * the piece.
 */
#include "support/fake_bombs.hpp"

#include "util/fatal.hpp"

#include <brotli/encode.h>
#include <zlib.h>
#include <zstd.h>

#include <map>
#include <memory>
#include <mutex>
#include <utility>

namespace belmo::support {
namespace {

// 1 MiB, the most uncompressed text handed to an encoder in one call.
constexpr std::size_t kPiece = std::size_t{1} << 20;

// Hands `expanded` blanks to `step` a piece at a time; `step(piece, last)`.
template <class Step>
void feed_blanks(std::size_t expanded, Step&& step) {
  // One buffer serves all calls, since the contents are the same. For 2.5 MiB the step sees 1 MiB,
  // 1 MiB and 0.5 MiB, the last with `last` true. The loop tests at the bottom so that zero blanks
  // still give one empty, final call, without which the encoder would not finish its stream.
  const std::string piece(kPiece, ' ');
  std::size_t left = expanded;
  do {
    const std::size_t n = std::min(left, kPiece);
    left -= n;
    step(std::string_view(piece.data(), n), left == 0);
  } while (left > 0);
}

std::string gzip_bomb(std::size_t expanded) { return gzip_repeated({}, " ", expanded, {}); }

std::string brotli_bomb(std::size_t expanded) {
  BrotliEncoderState* state = BrotliEncoderCreateInstance(nullptr, nullptr, nullptr);
  if (state == nullptr) util::fatal("brotli bomb: no encoder");
  BrotliEncoderSetParameter(state, BROTLI_PARAM_QUALITY, 1);
  BrotliEncoderSetParameter(state, BROTLI_PARAM_LGWIN, 24);
  std::string out;
  feed_blanks(expanded, [&](std::string_view piece, bool last) {
    std::size_t in_left = piece.size();
    const auto* in = reinterpret_cast<const std::uint8_t*>(piece.data());
    const BrotliEncoderOperation op = last ? BROTLI_OPERATION_FINISH : BROTLI_OPERATION_PROCESS;
    for (;;) {
      // With no output space offered, the encoder keeps its output inside, and
      // BrotliEncoderTakeOutput hands it over. That memory belongs to the encoder, so it is
      // appended before the next call.
      std::size_t out_left = 0;
      if (!BrotliEncoderCompressStream(state, op, &in_left, &in, &out_left, nullptr, nullptr)) {
        util::fatal("brotli bomb: encoding failed");
      }
      std::size_t size = 0;
      const std::uint8_t* bytes = BrotliEncoderTakeOutput(state, &size);
      out.append(reinterpret_cast<const char*>(bytes), size);
      // A middle piece is done once its input is used up and no output waits; the last one must go
      // on until the encoder reports the stream finished.
      if (last ? BrotliEncoderIsFinished(state) != 0 : in_left == 0 && BrotliEncoderHasMoreOutput(state) == 0) break;
    }
  });
  BrotliEncoderDestroyInstance(state);
  return out;
}

std::string zstd_bomb(std::size_t expanded) {
  std::unique_ptr<ZSTD_CCtx, decltype(&ZSTD_freeCCtx)> context(ZSTD_createCCtx(), &ZSTD_freeCCtx);
  if (!context) util::fatal("zstd bomb: no context");
  ZSTD_CCtx_setParameter(context.get(), ZSTD_c_compressionLevel, 1);
  std::string out;
  std::string buffer(ZSTD_CStreamOutSize(), '\0');
  feed_blanks(expanded, [&](std::string_view piece, bool last) {
    ZSTD_inBuffer in{piece.data(), piece.size(), 0};
    for (;;) {
      ZSTD_outBuffer sink{buffer.data(), buffer.size(), 0};
      const std::size_t left = ZSTD_compressStream2(context.get(), &sink, &in, last ? ZSTD_e_end : ZSTD_e_continue);
      if (ZSTD_isError(left)) util::fatal("zstd bomb: encoding failed");
      out.append(buffer.data(), sink.pos);
      // Under ZSTD_e_end the result is the number of bytes still to flush, so zero means the frame
      // is complete. Under ZSTD_e_continue it is a mere hint, so used-up input ends the loop.
      if (last ? left == 0 : in.pos == in.size) break;
    }
  });
  return out;
}

}  // namespace

// The fastest level: the best makes a body a few times smaller but takes
// several times as long, and the size on the wire does not matter here.
std::string gzip_repeated(std::string_view head, std::string_view piece, std::size_t count, std::string_view tail) {
  z_stream stream{};
  // 15 is the largest window (32 KB), and adding 16 asks zlib for a gzip header and trailer
  // instead of its own.
  if (deflateInit2(&stream, Z_BEST_SPEED, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY) != Z_OK) {
    util::fatal("gzip: deflateInit2 failed");
  }
  std::string out;
  std::string buffer(64 * 1024, '\0');
  const auto deflate_some = [&](std::string_view bytes, bool last) {
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
    stream.avail_in = static_cast<uInt>(bytes.size());
    int done = Z_OK;
    do {
      stream.next_out = reinterpret_cast<Bytef*>(buffer.data());
      stream.avail_out = static_cast<uInt>(buffer.size());
      done = deflate(&stream, last ? Z_FINISH : Z_NO_FLUSH);
      out.append(buffer.data(), buffer.size() - stream.avail_out);
    } while (stream.avail_out == 0 || (last && done != Z_STREAM_END));
  };
  deflate_some(head, false);
  if (!piece.empty() && count > 0) {
    // A megabyte of pieces at a time.
    const std::size_t per_run = std::max<std::size_t>(1, (std::size_t{1} << 20) / piece.size());
    std::string run;
    for (std::size_t i = 0; i < std::min(per_run, count); ++i) run += piece;
    // For "{}," 10,000,000 times, a run holds 1,048,576 / 3 = 349,525 pieces: 28 full runs, then a
    // prefix of 213,300 pieces.
    for (std::size_t left = count; left > 0;) {
      const std::size_t n = std::min(left, per_run);
      deflate_some(std::string_view(run).substr(0, n * piece.size()), false);
      left -= n;
    }
  }
  deflate_some(tail, true);
  deflateEnd(&stream);
  return out;
}


const std::string& bomb_body(Bomb kind, std::size_t expanded) {
  static std::mutex mutex;
  static std::map<std::pair<Bomb, std::size_t>, std::string> made;
  std::lock_guard lock(mutex);
  // Inserts an empty body when the key is new. The lock stays held while it is encoded, so another
  // caller waits rather than seeing it half made. Map nodes don't move and none is erased, so the
  // returned reference stays valid after later inserts.
  auto [it, fresh] = made.try_emplace({kind, expanded});
  if (fresh) {
    switch (kind) {
      case Bomb::Gzip: it->second = gzip_bomb(expanded); break;
      case Bomb::Brotli: it->second = brotli_bomb(expanded); break;
      case Bomb::Zstd: it->second = zstd_bomb(expanded); break;
    }
  }
  return it->second;
}

std::string_view bomb_encoding(Bomb kind) {
  switch (kind) {
    case Bomb::Gzip: return "gzip";
    case Bomb::Brotli: return "br";
    case Bomb::Zstd: return "zstd";
  }
  return "identity";
}

}  // namespace belmo::support
