// SPDX-License-Identifier: GPL-3.0-or-later
#include "ggml_model.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <optional>
#include <set>
#include <string_view>
#include <vector>

#include "raii.h"

namespace vocette {
namespace {

// Compared with four bytes copied straight into an integer, so on a little-endian host the file
// itself begins with 6c 6d 67 67.
constexpr std::uint32_t kGgmlMagic = 0x67676d6c;  // "ggml", little-endian

// Bounds well above every published model; they keep a hostile header from making the
// check (or the engine after it) size anything from garbage.
constexpr std::int32_t kMaxVocab = 1'000'000;
constexpr std::int32_t kMaxState = 16'384;
constexpr std::int32_t kMaxContext = 65'536;
constexpr std::int32_t kMaxLayers = 256;
constexpr std::int32_t kMaxMels = 512;
constexpr std::int32_t kMaxFft = 4'096;
constexpr std::uint32_t kMaxTokenBytes = 1'024;
constexpr std::int32_t kMaxTensorName = 512;
// whisper.cpp reads its special tokens at fixed ids up to here.
constexpr std::int32_t kMinWhisperVocab = 51'864;
// Parakeet bounds, also far above the published model (8192 tokens, 5 durations, 10
// tokens per frame, 8x subsampling, kernel 9, 2 x 640 LSTM).
constexpr std::int32_t kMaxDurations = 64;
constexpr std::uint32_t kMaxDuration = 1'000;
constexpr std::int32_t kMaxTokensPerFrame = 4'096;
constexpr std::int32_t kMaxSubsampling = 64;
constexpr std::int32_t kMaxKernel = 255;

// Storage cost of an element type: `bytes` are needed for each group of `block` elements. Plain
// types have a block of 1; q4_0 packs 32 elements into 18 bytes.
struct TypeSize {
  std::uint32_t bytes;
  std::uint32_t block;
};

// ggml element types a Whisper, Silero or Parakeet file may store, by ggml type id.
std::optional<TypeSize> type_size(std::int32_t type) {
  switch (type) {
    case 0:
      return TypeSize{4, 1};  // f32
    case 1:
      return TypeSize{2, 1};  // f16
    case 2:
      return TypeSize{18, 32};  // q4_0
    case 3:
      return TypeSize{20, 32};  // q4_1
    case 6:
      return TypeSize{22, 32};  // q5_0
    case 7:
      return TypeSize{24, 32};  // q5_1
    case 8:
      return TypeSize{34, 32};  // q8_0
    case 10:
      return TypeSize{84, 256};  // q2_K
    case 11:
      return TypeSize{110, 256};  // q3_K
    case 12:
      return TypeSize{144, 256};  // q4_K
    case 13:
      return TypeSize{176, 256};  // q5_K
    case 14:
      return TypeSize{210, 256};  // q6_K
    case 26:
      return TypeSize{4, 1};  // i32 (Parakeet's batch-norm counters)
    case 30:
      return TypeSize{2, 1};  // bf16
    default:
      return std::nullopt;
  }
}

// Only the last three decimal digits count: 2007 % 1000 is 7, so it is accepted like 7. A negative
// multiple of 1000 would also leave 0, which is why the caller tests for ftype >= 0 first.
bool known_file_type(std::int32_t ftype) {
  switch (ftype % 1000) {  // whisper.cpp folds a quantisation version in by thousands
    case 0:
    case 1:
    case 2:
    case 3:
    case 7:
    case 8:
    case 9:
    case 10:
    case 11:
    case 12:
    case 13:
    case 14:
    case 24:
      return true;
    default:
      return false;
  }
}

// Sequential reads over a regular file with a window buffer; running past the end is
// reported, never read as garbage.
class Reader {
 public:
  // Borrows the descriptor and does not close it, so the owner must outlive the reader. The size
  // is fixed here and bounds every later read and skip.
  Reader(int fd, std::uint64_t size) : fd_(fd), size_(size) {}

  std::uint64_t pos() const { return pos_; }
  // Cannot wrap below zero, because read and skip compare with it before they move pos_.
  std::uint64_t left() const { return size_ - pos_; }

  // Copies n bytes, refilling the window as often as needed. With a window over bytes 0 to 65535,
  // a 12-byte read at 65530 takes 6 bytes, refills at 65536 and takes the other 6. A request
  // beyond the end fails before anything moves; an I/O error may leave the output partly written
  // and the position advanced.
  bool read(void* out, std::size_t n) {
    if (n > left()) return false;
    auto* dst = static_cast<char*>(out);
    while (n > 0) {
      // True on the first read, when the buffer is empty, and after a skip that left the window.
      if (pos_ < buf_start_ || pos_ >= buf_start_ + buf_.size()) {
        if (!fill()) return false;
      }
      const std::size_t off = pos_ - buf_start_;
      const std::size_t take = std::min(n, buf_.size() - off);
      std::memcpy(dst, buf_.data() + off, take);
      dst += take;
      n -= take;
      pos_ += take;
    }
    return true;
  }

  // Copies raw bytes in host byte order with no conversion, so T must be a trivially copyable type
  // whose layout equals the one in the file.
  template <typename T>
  bool value(T& out) {
    return read(&out, sizeof out);
  }

  // Moves the position without touching the disk, so gigabytes of tensor data cost nothing. The
  // next read notices that it is outside the window and refills from there.
  bool skip(std::uint64_t n) {
    if (n > left()) return false;
    pos_ += n;
    return true;
  }

  // Tells a disk error from a request past the end, since read returns false for both.
  bool failed() const { return io_error_ != 0; }
  int io_error() const { return io_error_; }

 private:
  // Loads a window starting at pos_. It uses pread with an absolute offset, so the descriptor's
  // own file position plays no part and several readers can work on one descriptor independently.
  bool fill() {
    // Near the end the window shrinks to the bytes left, so the loop below can insist on filling
    // it completely.
    buf_.resize(static_cast<std::size_t>(std::min<std::uint64_t>(kWindow, left())));
    std::size_t got = 0;
    while (got < buf_.size()) {
      const ssize_t n =
          ::pread(fd_, buf_.data() + got, buf_.size() - got, static_cast<off_t>(pos_ + got));
      // A signal interrupted the call before any data arrived; the same range is asked for again.
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        io_error_ = n < 0 ? errno : EIO;  // shrank under us
        // Drops the half-filled window so that a later read cannot take its unfilled bytes for
        // file content.
        buf_.clear();
        return false;
      }
      got += static_cast<std::size_t>(n);
    }
    // Set only once the window is complete, because read computes its buffer offset from this
    // value.
    buf_start_ = pos_;
    return true;
  }

  static constexpr std::uint64_t kWindow = 1 << 16;
  int fd_;
  std::uint64_t size_;
  std::uint64_t pos_ = 0;
  std::uint64_t buf_start_ = 0;
  std::vector<char> buf_;
  int io_error_ = 0;
};

// Start of an error sentence; callers append the verb and the full stop.
std::string file_words(const std::string& path) {
  return "The model file " + path;
}

// A tensor name read from the file, fit for a one-line sentence: it may hold any bytes.
std::string shown_name(const std::string& name) {
  constexpr std::size_t kShown = 80;
  std::string out;
  for (char c : name.substr(0, kShown)) out += (c >= 0x20 && c < 0x7f) ? c : '?';
  if (name.size() > kShown) out += "...";
  return out;
}

struct OpenFile {
  UniqueFd fd;
  std::uint64_t size = 0;
};

std::expected<OpenFile, std::string> open_regular(const std::string& path) {
  // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!fd) {
    return std::unexpected("Cannot open the model file " + path + ": " + std::strerror(errno) +
                           ".");
  }
  struct stat st {};
  // Asks about the open descriptor rather than the path, so type and size belong to the very file
  // that will be read, even if the path is replaced meanwhile.
  if (::fstat(fd.get(), &st) != 0) {
    return std::unexpected("Cannot read the metadata of the model file " + path + ": " +
                           std::strerror(errno) + ".");
  }
  // Opening a directory read-only succeeds on Linux, so success above does not yet mean there is a
  // file with readable content.
  if (!S_ISREG(st.st_mode)) return std::unexpected(file_words(path) + " is not a regular file.");
  return OpenFile{std::move(fd), static_cast<std::uint64_t>(st.st_size)};
}

struct TensorEntry {
  std::string name;
  std::uint64_t bytes = 0;
};

// Walks the tensor table to the end of the file. Every tensor's data must lie inside
// the file and the file must end exactly after the last one.
std::expected<std::vector<TensorEntry>, std::string> read_tensor_table(Reader& r,
                                                                       const std::string& path) {
  std::vector<TensorEntry> tensors;
  while (r.left() > 0) {
    std::int32_t n_dims = 0, name_len = 0, type = 0;
    if (!r.value(n_dims) || !r.value(name_len) || !r.value(type)) {
      return std::unexpected(file_words(path) + " is cut short inside a tensor header.");
    }
    if (n_dims < 0 || n_dims > 4 || name_len <= 0 || name_len > kMaxTensorName) {
      return std::unexpected(file_words(path) + " has a malformed tensor header at byte " +
                             std::to_string(r.pos() - 12) + ".");
    }
    const auto size = type_size(type);
    if (!size) {
      return std::unexpected(file_words(path) + " has a tensor of unknown element type " +
                             std::to_string(type) + ".");
    }
    std::uint64_t elements = 1;
    for (std::int32_t i = 0; i < n_dims; ++i) {
      std::int32_t ne = 0;
      if (!r.value(ne)) {
        return std::unexpected(file_words(path) + " is cut short inside a tensor header.");
      }
      if (ne <= 0 || ne > (1 << 24)) {
        return std::unexpected(file_words(path) + " has a tensor of impossible shape.");
      }
      elements *= static_cast<std::uint64_t>(ne);
      if (elements > (std::uint64_t{1} << 40)) {
        return std::unexpected(file_words(path) + " has a tensor of impossible shape.");
      }
    }
    std::string name(static_cast<std::size_t>(name_len), '\0');
    if (!r.read(name.data(), name.size())) {
      return std::unexpected(file_words(path) + " is cut short inside a tensor header.");
    }
    if (elements % size->block != 0) {
      return std::unexpected(file_words(path) + " has tensor " + shown_name(name) +
                             " of a size its element type cannot hold.");
    }
    const std::uint64_t bytes = elements / size->block * size->bytes;
    if (!r.skip(bytes)) {
      if (r.failed()) break;
      return std::unexpected(file_words(path) + " is cut short in tensor " + shown_name(name) +
                             " (" +
                             std::to_string(r.left()) + " of " + std::to_string(bytes) +
                             " bytes present).");
    }
    tensors.push_back({std::move(name), bytes});
  }
  if (r.failed()) {
    return std::unexpected("Cannot read the model file " + path + ": " +
                           std::strerror(r.io_error()) + ".");
  }
  return tensors;
}

std::expected<void, std::string> check_tensor_names(const std::vector<TensorEntry>& tensors,
                                                    const std::set<std::string>& expected,
                                                    const std::string& path) {
  if (tensors.empty()) {
    return std::unexpected(file_words(path) + " ends before its tensors.");
  }
  std::set<std::string> seen;
  for (const auto& t : tensors) {
    if (!expected.contains(t.name)) {
      return std::unexpected(file_words(path) + " has an unknown tensor " + shown_name(t.name) +
                             ".");
    }
    if (!seen.insert(t.name).second) {
      return std::unexpected(file_words(path) + " holds tensor " + t.name + " twice.");
    }
  }
  if (seen.size() != expected.size()) {
    for (const auto& name : expected) {
      if (!seen.contains(name)) {
        return std::unexpected(file_words(path) + " lacks tensor " + name + " (" +
                               std::to_string(seen.size()) + " of " +
                               std::to_string(expected.size()) + " present).");
      }
    }
  }
  return {};
}

// Builds the full list from the layer counts: 11 fixed names, 15 for each audio layer and 24 for
// each text layer, which adds 9 cross attention names. With 4 layers on both sides that is 11 + 60
// + 96 = 167.
std::set<std::string> whisper_tensor_names(std::int32_t audio_layers, std::int32_t text_layers) {
  std::set<std::string> names = {"encoder.positional_embedding",
                                 "encoder.conv1.weight",
                                 "encoder.conv1.bias",
                                 "encoder.conv2.weight",
                                 "encoder.conv2.bias",
                                 "encoder.ln_post.weight",
                                 "encoder.ln_post.bias",
                                 "decoder.positional_embedding",
                                 "decoder.token_embedding.weight",
                                 "decoder.ln.weight",
                                 "decoder.ln.bias"};
  // The key projection has a weight but no bias, unlike query, value and out.
  constexpr std::array<std::string_view, 15> kBlock = {
      "mlp_ln.weight",     "mlp_ln.bias",     "mlp.0.weight",    "mlp.0.bias",
      "mlp.2.weight",      "mlp.2.bias",      "attn_ln.weight",  "attn_ln.bias",
      "attn.query.weight", "attn.query.bias", "attn.key.weight", "attn.value.weight",
      "attn.value.bias",   "attn.out.weight", "attn.out.bias"};
  for (std::int32_t i = 0; i < audio_layers; ++i) {
    for (auto part : kBlock)
      names.insert("encoder.blocks." + std::to_string(i) + "." + std::string(part));
  }
  for (std::int32_t i = 0; i < text_layers; ++i) {
    const std::string prefix = "decoder.blocks." + std::to_string(i) + ".";
    for (auto part : kBlock) {
      names.insert(prefix + std::string(part));
      // Cross attention repeats the attention tensors under its own prefix.
      if (part.starts_with("attn")) names.insert(prefix + "cross_" + std::string(part));
    }
  }
  return names;
}

std::expected<GgmlModelInfo, std::string> inspect_whisper(Reader& r, const std::string& path,
                                                          std::uint64_t file_bytes) {
  // n_vocab, n_audio_ctx, n_audio_state, n_audio_head, n_audio_layer, n_text_ctx,
  // n_text_state, n_text_head, n_text_layer, n_mels, ftype
  std::array<std::int32_t, 11> h{};
  // Fills all 11 fields, 44 bytes, in one read; the names bound below depend on their order in the
  // file.
  if (!r.read(h.data(), sizeof h)) {
    return std::unexpected(file_words(path) + " is cut short inside its header.");
  }
  const auto [n_vocab, audio_ctx, audio_state, audio_head, audio_layer, text_ctx, text_state,
              text_head, text_layer, n_mels, ftype] = h;
  const auto in = [](std::int32_t v, std::int32_t hi) { return v > 0 && v <= hi; };
  // The order matters: the head counts are proven positive before they are used as divisors at the
  // end. The text state needs no range test of its own, as it must equal the audio state.
  const bool plausible =
      n_vocab >= kMinWhisperVocab && n_vocab <= kMaxVocab && in(audio_ctx, kMaxContext) &&
      in(audio_state, kMaxState) && in(audio_head, kMaxState) && in(audio_layer, kMaxLayers) &&
      in(text_ctx, kMaxContext) && text_state == audio_state && in(text_head, kMaxState) &&
      in(text_layer, kMaxLayers) && in(n_mels, kMaxMels) && ftype >= 0 && known_file_type(ftype) &&
      audio_state % audio_head == 0 && text_state % text_head == 0;
  if (!plausible) {
    return std::unexpected(file_words(path) + " has a header no Whisper model has.");
  }

  std::int32_t filter_mels = 0, filter_fft = 0;
  if (!r.value(filter_mels) || !r.value(filter_fft)) {
    return std::unexpected(file_words(path) + " is cut short inside its mel filters.");
  }
  if (!in(filter_mels, kMaxMels) || !in(filter_fft, kMaxFft)) {
    return std::unexpected(file_words(path) + " has mel filters of impossible size.");
  }
  // Filter values take 4 bytes each: 80 mels by 201 bins are 64320 bytes. Starting with a 64-bit 4
  // keeps the whole product in 64 bits.
  if (!r.skip(std::uint64_t{4} * filter_mels * filter_fft)) {
    return std::unexpected(file_words(path) + " is cut short inside its mel filters.");
  }

  std::int32_t vocab_entries = 0;
  if (!r.value(vocab_entries)) {
    return std::unexpected(file_words(path) + " is cut short before its vocabulary.");
  }
  // Fewer stored tokens than n_vocab are accepted, so the header count may include ids without
  // text in the file.
  if (vocab_entries <= 0 || vocab_entries > n_vocab) {
    return std::unexpected(file_words(path) + " has a vocabulary of impossible size.");
  }
  bool has_space = false;
  for (std::int32_t i = 0; i < vocab_entries; ++i) {
    std::uint32_t len = 0;
    if (!r.value(len)) {
      return std::unexpected(file_words(path) + " is cut short inside its vocabulary.");
    }
    if (len > kMaxTokenBytes) {
      return std::unexpected(file_words(path) + " has a vocabulary token of impossible length.");
    }
    char first_byte = 0;
    // An empty token has no bytes after its length. Testing len first also keeps len - 1 from
    // wrapping around.
    if (len > 0 && (!r.value(first_byte) || !r.skip(len - 1))) {
      return std::unexpected(file_words(path) + " is cut short inside its vocabulary.");
    }
    // Only a token that is exactly one space counts; " the" also starts with a space but has
    // length 4.
    has_space = has_space || (len == 1 && first_byte == ' ');
  }
  if (!has_space) {
    return std::unexpected("The vocabulary of the model file " + path +
                           " lacks the token \" \", which the engine needs.");
  }

  auto tensors = read_tensor_table(r, path);
  if (!tensors) return std::unexpected(tensors.error());
  // The layer counts were limited by the header check, which keeps the generated name set small.
  if (auto ok = check_tensor_names(*tensors, whisper_tensor_names(audio_layer, text_layer), path);
      !ok) {
    return std::unexpected(ok.error());
  }
  // The smallest accepted vocabulary, 51864, marks an English-only model; one more entry makes it
  // multilingual.
  return GgmlModelInfo{GgmlModelKind::WhisperRecognition, n_vocab >= 51'865, n_vocab, file_bytes};
}

std::expected<GgmlModelInfo, std::string> inspect_silero(Reader& r, const std::string& path,
                                                         std::uint64_t file_bytes) {
  const auto cut = [&] {
    return std::unexpected(file_words(path) + " is cut short inside its header.");
  };
  // Precondition: the caller has seen this length to lie between 6 and 64. It sizes the string
  // below directly, so another caller would have to test it as well.
  std::int32_t type_len = 0;
  if (!r.value(type_len)) return cut();
  std::string type(static_cast<std::size_t>(type_len), '\0');
  if (!r.read(type.data(), type.size())) return cut();
  std::array<std::int32_t, 6> version_window{};  // major, minor, patch, n_window, n_context, layers
  if (!r.read(version_window.data(), sizeof version_window)) return cut();
  std::array<std::int32_t, 12> channels{};  // (in, out, kernel) of each encoder layer
  if (!r.read(channels.data(), sizeof channels)) return cut();
  std::array<std::int32_t, 4> lstm{};  // input, hidden, final conv in, final conv out
  if (!r.read(lstm.data(), sizeof lstm)) return cut();

  // whisper.cpp builds this one network with fixed channel counts and asserts on any
  // other, so only this architecture is accepted.
  constexpr std::array<std::int32_t, 12> kChannels = {129, 128, 3, 128, 64,  3,
                                                      64,  64,  3, 64,  128, 3};
  constexpr std::array<std::int32_t, 4> kLstm = {128, 128, 128, 1};
  // Only the window (index 3) and the layer count (index 5) are compared; the version numbers and
  // the context size may vary.
  if (version_window[3] != 512 || version_window[5] != 4 || channels != kChannels ||
      lstm != kLstm) {
    return std::unexpected(file_words(path) + " has a header no Silero model has.");
  }

  auto tensors = read_tensor_table(r, path);
  if (!tensors) return std::unexpected(tensors.error());
  const std::set<std::string> expected = {
      "_model.stft.forward_basis_buffer",   "_model.encoder.0.reparam_conv.weight",
      "_model.encoder.0.reparam_conv.bias", "_model.encoder.1.reparam_conv.weight",
      "_model.encoder.1.reparam_conv.bias", "_model.encoder.2.reparam_conv.weight",
      "_model.encoder.2.reparam_conv.bias", "_model.encoder.3.reparam_conv.weight",
      "_model.encoder.3.reparam_conv.bias", "_model.decoder.rnn.weight_ih",
      "_model.decoder.rnn.weight_hh",       "_model.decoder.rnn.bias_ih",
      "_model.decoder.rnn.bias_hh",         "_model.decoder.decoder.2.weight",
      "_model.decoder.decoder.2.bias"};
  if (auto ok = check_tensor_names(*tensors, expected, path); !ok) {
    return std::unexpected(ok.error());
  }
  // There is no vocabulary in this format, hence no languages and a count of 0.
  return GgmlModelInfo{GgmlModelKind::SileroDetection, false, 0, file_bytes};
}

std::set<std::string> parakeet_tensor_names(std::int32_t layers, std::int32_t pred_layers) {
  std::set<std::string> names = {"encoder.pre_encode.out.weight", "encoder.pre_encode.out.bias",
                                 "decoder.prediction.embed.weight", "joint.pred.weight",
                                 "joint.pred.bias", "joint.enc.weight", "joint.enc.bias",
                                 "joint.joint_net.2.weight", "joint.joint_net.2.bias"};
  for (int conv : {0, 2, 3, 5, 6}) {
    for (const char* part : {".weight", ".bias"})
      names.insert("encoder.pre_encode.conv." + std::to_string(conv) + part);
  }
  constexpr std::array<std::string_view, 29> kLayer = {
      "norm_feed_forward1.weight",
      "norm_feed_forward1.bias",
      "feed_forward1.linear1.weight",
      "feed_forward1.linear2.weight",
      "norm_conv.weight",
      "norm_conv.bias",
      "conv.pointwise_conv1.weight",
      "conv.depthwise_conv.weight",
      "conv.batch_norm.weight",
      "conv.batch_norm.bias",
      "conv.batch_norm.running_mean",
      "conv.batch_norm.running_var",
      "conv.batch_norm.num_batches_tracked",
      "conv.pointwise_conv2.weight",
      "norm_self_att.weight",
      "norm_self_att.bias",
      "self_attn.pos_bias_u",
      "self_attn.pos_bias_v",
      "self_attn.linear_q.weight",
      "self_attn.linear_k.weight",
      "self_attn.linear_v.weight",
      "self_attn.linear_out.weight",
      "self_attn.linear_pos.weight",
      "norm_feed_forward2.weight",
      "norm_feed_forward2.bias",
      "feed_forward2.linear1.weight",
      "feed_forward2.linear2.weight",
      "norm_out.weight",
      "norm_out.bias"};
  for (std::int32_t i = 0; i < layers; ++i) {
    for (auto part : kLayer)
      names.insert("encoder.layers." + std::to_string(i) + "." + std::string(part));
  }
  for (std::int32_t i = 0; i < pred_layers; ++i) {
    for (const char* part : {"weight_ih_l", "weight_hh_l", "bias_h_l"})
      names.insert("decoder.prediction.dec_rnn.lstm." + std::string(part) + std::to_string(i));
  }
  return names;
}

// The engine trusts every count in this header: a file cut inside it loads and says
// nothing, a vocabulary of the wrong length is silently wrong or aborts, no durations
// crash the decoder. So each is checked against the rest of the file.
std::expected<GgmlModelInfo, std::string> inspect_parakeet(Reader& r, const std::string& path,
                                                           std::uint64_t file_bytes) {
  // n_vocab, n_audio_ctx, n_audio_state, n_audio_head, n_audio_layer, n_mels, ftype, n_fft,
  // subsampling_factor, n_subsampling_channels, n_conv_kernel, n_pred_dim, n_pred_layers,
  // n_tdt_durations, n_max_tokens
  std::array<std::int32_t, 15> h{};
  if (!r.read(h.data(), sizeof h)) {
    return std::unexpected(file_words(path) + " is cut short inside its header.");
  }
  const auto [n_vocab, audio_ctx, state, head, layers, n_mels, ftype, n_fft, subsampling,
              channels, kernel, pred_dim, pred_layers, n_durations, max_tokens] = h;
  const auto in = [](std::int32_t v, std::int32_t hi) { return v > 0 && v <= hi; };
  const bool plausible =
      in(n_vocab, kMinWhisperVocab - 1) && in(audio_ctx, kMaxContext) && in(state, kMaxState) &&
      in(head, kMaxState) && state % head == 0 && in(layers, kMaxLayers) && in(n_mels, kMaxMels) &&
      ftype >= 0 && known_file_type(ftype) && in(n_fft, kMaxFft) &&
      in(subsampling, kMaxSubsampling) && n_mels % subsampling == 0 &&
      in(channels, kMaxState) && in(kernel, kMaxKernel) && in(pred_dim, kMaxState) &&
      in(pred_layers, kMaxLayers) && in(n_durations, kMaxDurations) &&
      in(max_tokens, kMaxTokensPerFrame);
  if (!plausible) {
    return std::unexpected(file_words(path) + " has a header no Parakeet model has.");
  }

  std::int32_t filter_mels = 0, filter_bins = 0;
  if (!r.value(filter_mels) || !r.value(filter_bins)) {
    return std::unexpected(file_words(path) + " is cut short inside its mel filters.");
  }
  if (filter_mels != n_mels || filter_bins != n_fft / 2 + 1) {
    return std::unexpected(file_words(path) + " has mel filters that do not fit its header.");
  }
  if (!r.skip(std::uint64_t{4} * filter_mels * filter_bins)) {
    return std::unexpected(file_words(path) + " is cut short inside its mel filters.");
  }
  std::int32_t window = 0;
  if (!r.value(window)) {
    return std::unexpected(file_words(path) + " is cut short inside its analysis window.");
  }
  if (!in(window, n_fft)) {
    return std::unexpected(file_words(path) + " has an analysis window of impossible length.");
  }
  if (!r.skip(std::uint64_t{4} * window)) {
    return std::unexpected(file_words(path) + " is cut short inside its analysis window.");
  }
  for (std::int32_t i = 0; i < n_durations; ++i) {
    std::uint32_t duration = 0;
    if (!r.value(duration)) {
      return std::unexpected(file_words(path) + " is cut short inside its durations.");
    }
    if (duration > kMaxDuration) {
      return std::unexpected(file_words(path) + " has a duration of impossible length.");
    }
  }

  std::int32_t vocab_entries = 0;
  if (!r.value(vocab_entries)) {
    return std::unexpected(file_words(path) + " is cut short before its vocabulary.");
  }
  if (vocab_entries != n_vocab) {
    return std::unexpected(file_words(path) + " has a vocabulary of " +
                           std::to_string(vocab_entries) + " tokens where its header says " +
                           std::to_string(n_vocab) + ".");
  }
  for (std::int32_t i = 0; i < vocab_entries; ++i) {
    std::uint32_t len = 0;
    if (!r.value(len)) {
      return std::unexpected(file_words(path) + " is cut short inside its vocabulary.");
    }
    if (len > kMaxTokenBytes) {
      return std::unexpected(file_words(path) + " has a vocabulary token of impossible length.");
    }
    if (!r.skip(len)) {
      return std::unexpected(file_words(path) + " is cut short inside its vocabulary.");
    }
  }

  auto tensors = read_tensor_table(r, path);
  if (!tensors) return std::unexpected(tensors.error());
  if (auto ok = check_tensor_names(*tensors, parakeet_tensor_names(layers, pred_layers), path);
      !ok) {
    return std::unexpected(ok.error());
  }
  return GgmlModelInfo{GgmlModelKind::ParakeetRecognition, true, n_vocab, file_bytes};
}

const char* kind_words(GgmlModelKind kind) {
  switch (kind) {
    case GgmlModelKind::WhisperRecognition:
      return "a Whisper recognition model";
    case GgmlModelKind::SileroDetection:
      return "a speech-detection model";
    case GgmlModelKind::ParakeetRecognition:
      return "a Parakeet recognition model";
  }
  return "";
}

}  // namespace

// Every failure, from a missing file to one shorter than four bytes, simply gives false. True says
// nothing about the rest of the file.
bool has_ggml_magic(const std::string& path) {
  auto file = open_regular(path);
  if (!file) return false;
  std::uint32_t magic = 0;
  Reader r(file->fd.get(), file->size);
  return r.value(magic) && magic == kGgmlMagic;
}

std::expected<GgmlModelInfo, std::string> inspect_ggml_model(const std::string& path) {
  auto file = open_regular(path);
  if (!file) return std::unexpected(file.error());
  if (file->size == 0) return std::unexpected(file_words(path) + " is empty.");
  Reader r(file->fd.get(), file->size);
  std::uint32_t magic = 0;
  if (!r.value(magic) || magic != kGgmlMagic) {
    return std::unexpected("The file " + path + " is not a ggml model file.");
  }
  // A Silero file goes on with the length of its type name and the name itself; a
  // Whisper file with its vocabulary size, far above any name length; a Parakeet file
  // with a vocabulary size below every Whisper one.
  std::int32_t first = 0;
  std::array<char, 6> prefix{};
  const std::uint64_t after_magic = r.pos();
  const bool silero = r.value(first) && first >= 6 && first <= 64 &&
                      r.read(prefix.data(), prefix.size()) &&
                      std::string_view(prefix.data(), prefix.size()) == "silero";
  Reader from_start(file->fd.get(), file->size);
  from_start.skip(after_magic);
  if (silero) return inspect_silero(from_start, path, file->size);
  // A Whisper header repeats its state width where a Parakeet header has its file type.
  Reader probe(file->fd.get(), file->size);
  std::array<std::int32_t, 7> head{};
  const bool whole_head = probe.skip(after_magic) && probe.read(head.data(), sizeof head);
  if (r.pos() > after_magic && first < kMinWhisperVocab && (!whole_head || head[6] != head[2])) {
    return inspect_parakeet(from_start, path, file->size);
  }
  return inspect_whisper(from_start, path, file->size);
}

std::expected<GgmlModelInfo, std::string> inspect_ggml_model(const std::string& path,
                                                             GgmlModelKind kind) {
  auto info = inspect_ggml_model(path);
  if (!info) return info;
  if (info->kind != kind) {
    return std::unexpected(file_words(path) + " is " + kind_words(info->kind) + ", not " +
                           kind_words(kind) + ".");
  }
  return info;
}

}  // namespace vocette
