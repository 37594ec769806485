#!/usr/bin/python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""Writes small ggml model files that whisper.cpp loads, for tests and benchmarks.

Whisper files: every transformer block is zero, so each decoder position's output is
its own token embedding after the final layer norm, and the logits are that vector
against the (tied) embedding table. The embeddings are wired by token: the embedding
of each scripted token scores the token that follows it highest, and every token that
can end the prompt (start of transcript, language, task, no-timestamps, every
timestamp) scores the first scripted token highest. The decode then emits the script
exactly, with timestamps on or off, greedy or beam search, any thread count.

How the wiring works: states 0 (prompt end) .. K+1 (end of text) form a chain. Edge k
(state k to k+1) owns two embedding dimensions whose final-layer-norm weights are +1
and -1; state k holds (a, a) there, state k+1 holds (b, -b). Their product under the
layer norm is 2ab while each state's product with itself cancels, so the only scores
are between neighbours. Edge weights grow along the chain, so the next state beats the
previous one. One last dimension with weight 0 takes minus the sum of each vector, so
the layer norm's mean is zero and it only rescales.

Silero files: every weight is zero, so the detector's answer is sigmoid(final bias)
whatever the audio; --speech-probability sets it.

Parakeet TDT files: the encoder is zero and the joint ignores it, so only the
prediction network speaks. Token k's embedding is one-hot in dimension k; one LSTM
layer with a closed forget gate passes it on (tanh of a large input saturates), the
joint's projection is the identity, and its output layer maps dimension k to token
k+1 with duration 0, the last scripted token to blank with the longest duration. The
decode starts from blank (id n_vocab), so dimension n_vocab points at the first token.
The script comes out exactly for any audio and thread count. --shape real writes the
0.6B layout with zero weights for timing (every frame decodes to blank).

--damage writes one of the broken files a loader must refuse.
"""

import argparse
import math
import os
import random
import struct
import sys

GGML_MAGIC = 0x67676D6C
F32, F16 = 0, 1

# (n_state, n_head, n_layer) of each shape; n_audio_* equals n_text_* in all of them.
SHAPES = {
    "test": (64, 1, 1),
    "tiny": (384, 6, 4),
    "base": (512, 8, 6),
    "small": (768, 12, 12),
}
N_AUDIO_CTX = 1500
N_TEXT_CTX = 448
N_MELS = 80
N_FFT = 201
N_TIMESTAMPS = 1501

DAMAGES = ("cut-header", "cut-after-vocab", "no-space", "bad-magic", "empty", "truncated")
# Parakeet files: the forms the engine mishandles, and some it refuses itself.
PARAKEET_DAMAGES = ("bad-magic", "empty", "cut-header", "cut-vocab", "no-tensors",
                    "vocab-short", "vocab-long", "bad-ftype", "zero-durations", "huge-vocab",
                    "five-dims", "truncated", "missing-tensor", "extra-tensor", "transposed",
                    "subsampling-4")

# Scale of every wired embedding; large enough that the scripted token's probability is
# close to one against the ~51,000 tokens that score zero.
EMBEDDING_SCALE = 8.0


def i32(*values):
    return struct.pack("<%di" % len(values), *values)


class Vocab:
    """Special token ids of the two vocabulary layouts, as whisper.cpp derives them."""

    def __init__(self, multilingual):
        self.n_vocab = 51865 if multilingual else 51864
        shift = 1 if multilingual else 0
        self.eot = 50256 + shift
        self.sot = 50257 + shift
        n_languages = self.n_vocab - 51765 - shift
        # whisper.cpp moves the task and timestamp tokens only in the multilingual layout.
        dt = n_languages - 98 if multilingual else 0
        self.languages = range(self.sot + 1, self.sot + 1 + n_languages)
        self.translate = 50357 + dt
        self.transcribe = 50358 + dt
        self.solm = 50359 + dt
        self.prev = 50360 + dt
        self.nosp = 50361 + dt
        self.no_timestamps = 50362 + dt
        self.timestamp_begin = 50363 + dt
        assert self.timestamp_begin + N_TIMESTAMPS == self.n_vocab
        # Text tokens stored in the file; the loader names the special ones itself.
        self.n_text = self.eot

    def prompt_end_tokens(self):
        ids = [self.sot, self.translate, self.transcribe, self.solm, self.prev, self.nosp,
               self.no_timestamps]
        ids.extend(self.languages)
        ids.extend(range(self.timestamp_begin, self.n_vocab))
        return ids


SPACE_TOKEN = 220
FIRST_SCRIPT_TOKEN = 1000


def split_script(text, capacity):
    """Script tokens: words with their leading space, merged when there are too many."""
    words = text.split()
    if not words:
        return []
    pieces = [" " + w for w in words]
    if len(pieces) > capacity:
        per = math.ceil(len(pieces) / capacity)
        pieces = ["".join(pieces[i:i + per]) for i in range(0, len(pieces), per)]
    return pieces


def wired_rows(n_state, n_states):
    """Embedding vectors of chain states 0..n_states-1 and the final layer norm weight."""
    n_edges = n_states - 1
    assert 2 * n_edges + 1 <= n_state
    rows = [[0.0] * n_state for _ in range(n_states)]
    for k in range(n_edges):
        amp = EMBEDDING_SCALE * math.sqrt(k + 1)
        plus, minus = 2 * k, 2 * k + 1
        rows[k][plus] += amp
        rows[k][minus] += amp
        rows[k + 1][plus] += amp
        rows[k + 1][minus] -= amp
    ballast = n_state - 1
    for row in rows:
        row[ballast] = -sum(row)
    ln_weight = [0.0] * n_state
    for k in range(n_edges):
        ln_weight[2 * k] = 1.0
        ln_weight[2 * k + 1] = -1.0
    return rows, ln_weight


class Writer:
    def __init__(self, out):
        self.out = out

    def raw(self, data):
        self.out.write(data)

    def tensor(self, name, shape, ttype, data=None, fill=None):
        """shape in ggml order (fastest first); data is bytes, else zeros or a tiled fill."""
        encoded = name.encode()
        self.raw(i32(len(shape), len(encoded), ttype) + i32(*shape) + encoded)
        nbytes = math.prod(shape) * (2 if ttype == F16 else 4)
        if data is not None:
            assert len(data) == nbytes, name
            self.raw(data)
            return
        chunk = fill if fill is not None else bytes(1 << 20)
        left = nbytes
        while left:
            piece = chunk[: min(left, len(chunk))]
            self.raw(piece)
            left -= len(piece)


def noise_pattern(seed):
    rng = random.Random(seed)
    return struct.pack("<32768e", *(rng.uniform(-0.02, 0.02) for _ in range(32768)))


def whisper_tensors(n_state, n_layer, wtype):
    """(name, shape, type) of every tensor whisper.cpp expects, in ggml order."""
    t = []
    t.append(("encoder.positional_embedding", (n_state, N_AUDIO_CTX), F32))
    t.append(("encoder.conv1.weight", (3, N_MELS, n_state), wtype))
    t.append(("encoder.conv1.bias", (1, n_state), F32))
    t.append(("encoder.conv2.weight", (3, n_state, n_state), wtype))
    t.append(("encoder.conv2.bias", (1, n_state), F32))
    t.append(("encoder.ln_post.weight", (n_state,), F32))
    t.append(("encoder.ln_post.bias", (n_state,), F32))

    def block(prefix, cross):
        b = []
        parts = [("attn", "attn_ln")] + ([("cross_attn", "cross_attn_ln")] if cross else [])
        for attn, ln in parts:
            b.append((f"{prefix}.{ln}.weight", (n_state,), F32))
            b.append((f"{prefix}.{ln}.bias", (n_state,), F32))
            b.append((f"{prefix}.{attn}.query.weight", (n_state, n_state), wtype))
            b.append((f"{prefix}.{attn}.query.bias", (n_state,), F32))
            b.append((f"{prefix}.{attn}.key.weight", (n_state, n_state), wtype))
            b.append((f"{prefix}.{attn}.value.weight", (n_state, n_state), wtype))
            b.append((f"{prefix}.{attn}.value.bias", (n_state,), F32))
            b.append((f"{prefix}.{attn}.out.weight", (n_state, n_state), wtype))
            b.append((f"{prefix}.{attn}.out.bias", (n_state,), F32))
        b.append((f"{prefix}.mlp_ln.weight", (n_state,), F32))
        b.append((f"{prefix}.mlp_ln.bias", (n_state,), F32))
        b.append((f"{prefix}.mlp.0.weight", (n_state, 4 * n_state), wtype))
        b.append((f"{prefix}.mlp.0.bias", (4 * n_state,), F32))
        b.append((f"{prefix}.mlp.2.weight", (4 * n_state, n_state), wtype))
        b.append((f"{prefix}.mlp.2.bias", (n_state,), F32))
        return b

    for i in range(n_layer):
        t.extend(block(f"encoder.blocks.{i}", cross=False))
    # The decoder's own tensors (embeddings, final norm) are written separately.
    for i in range(n_layer):
        t.extend(block(f"decoder.blocks.{i}", cross=True))
    return t


def write_whisper(out, args):
    n_state, n_head, n_layer = SHAPES[args.shape]
    vocab = Vocab(args.vocab == "multilingual")
    damage = args.damage
    w = Writer(out)

    magic = 0x6C6D6767 if damage == "bad-magic" else GGML_MAGIC
    header = struct.pack("<I", magic) + i32(
        vocab.n_vocab, N_AUDIO_CTX, n_state, n_head, n_layer,
        N_TEXT_CTX, n_state, n_head, n_layer, N_MELS, F16)
    if damage == "cut-header":
        w.raw(header[:20])
        return
    w.raw(header)

    w.raw(i32(N_MELS, N_FFT) + bytes(4 * N_MELS * N_FFT))

    capacity = (n_state - 1) // 2 - 1
    script = split_script(args.transcript, capacity)
    token_text = {FIRST_SCRIPT_TOKEN + i: piece for i, piece in enumerate(script)}
    if damage != "no-space":
        token_text[SPACE_TOKEN] = " "
    parts = [i32(vocab.n_text)]
    empty = i32(0)
    for token in range(vocab.n_text):
        text = token_text.get(token)
        if text is None:
            parts.append(empty)
        else:
            encoded = text.encode()
            parts.append(i32(len(encoded)) + encoded)
    w.raw(b"".join(parts))
    if damage == "cut-after-vocab":
        return

    # Chain states: 0 = prompt end, 1..K = script tokens, K+1 = end of text.
    chain = [FIRST_SCRIPT_TOKEN + i for i in range(len(script))] + [vocab.eot]
    rows, ln_weight = wired_rows(n_state, len(chain) + 1)
    row_format = "<%de" % n_state
    embeddings = bytearray(2 * n_state * vocab.n_vocab)
    start_row = struct.pack(row_format, *rows[0])
    for token in vocab.prompt_end_tokens():
        embeddings[2 * n_state * token: 2 * n_state * (token + 1)] = start_row
    for state, token in enumerate(chain, start=1):
        struct.pack_into(row_format, embeddings, 2 * n_state * token, *rows[state])

    fill = noise_pattern(args.seed) if args.weights == "noise" else None
    tensors = whisper_tensors(n_state, n_layer, F16)
    if damage == "truncated":
        # A download cut short: the tensor table stops partway through a tensor.
        w.tensor(*tensors[0])
        name, shape, ttype = tensors[1]
        encoded = name.encode()
        w.raw(i32(len(shape), len(encoded), ttype) + i32(*shape) + encoded + bytes(10))
        return
    for name, shape, ttype in tensors:
        w.tensor(name, shape, ttype, fill=fill if ttype == F16 else None)
    w.tensor("decoder.positional_embedding", (n_state, N_TEXT_CTX), F32)
    w.tensor("decoder.token_embedding.weight", (n_state, vocab.n_vocab), F16,
             data=bytes(embeddings))
    w.tensor("decoder.ln.weight", (n_state,), F32,
             data=struct.pack("<%df" % n_state, *ln_weight))
    w.tensor("decoder.ln.bias", (n_state,), F32)


def write_silero(out, args):
    w = Writer(out)
    if args.damage == "bad-magic":
        w.raw(struct.pack("<I", 0x6C6D6767))
    else:
        w.raw(struct.pack("<I", GGML_MAGIC))
    model_type = b"silero-16k"
    header = i32(len(model_type)) + model_type + i32(6, 2, 0) + i32(512, 64)
    channels = [(129, 128), (128, 64), (64, 64), (64, 128)]
    header += i32(len(channels))
    for c_in, c_out in channels:
        header += i32(c_in, c_out, 3)
    header += i32(128, 128, 128, 1)
    if args.damage == "cut-header":
        w.raw(header[:10])
        return
    w.raw(header)
    if args.damage == "cut-after-vocab":
        return
    for i, (c_in, c_out) in enumerate(channels):
        w.tensor(f"_model.encoder.{i}.reparam_conv.weight", (3, c_in, c_out), F16)
        w.tensor(f"_model.encoder.{i}.reparam_conv.bias", (c_out,), F32)
    w.tensor("_model.decoder.rnn.weight_ih", (128, 512), F32)
    w.tensor("_model.decoder.rnn.weight_hh", (128, 512), F32)
    w.tensor("_model.decoder.rnn.bias_ih", (512,), F32)
    w.tensor("_model.decoder.rnn.bias_hh", (512,), F32)
    w.tensor("_model.decoder.decoder.2.weight", (128, 1), F16)
    p = args.speech_probability
    bias = math.log(p / (1.0 - p))
    w.tensor("_model.decoder.decoder.2.bias", (1,), F32, data=struct.pack("<f", bias))
    if args.damage == "truncated":
        w.raw(i32(3, 32, F16) + i32(256, 1, 258) + b"_model.stft.forward_basis_buffer")
        w.raw(bytes(100))
        return
    w.tensor("_model.stft.forward_basis_buffer", (256, 1, 258), F16)


Q8_0 = 8
GGML_I32 = 26

# Parakeet shapes; the test shape's vocabulary, prediction width and tokens per frame
# follow from the script.
PARAKEET_SHAPES = {
    "test": dict(state=128, head=2, layer=1, channels=16, pred_layers=1),
    # A few kilobytes, whole: seeds for the structural check's fuzz target.
    "fuzz": dict(state=8, head=1, layer=1, channels=1, pred_layers=1, mels=8, fft=14,
                 window=8),
    "real": dict(state=1024, head=8, layer=24, channels=256, pred_layers=2, vocab=8192,
                 pred_dim=640, max_tokens=10),
}
PARAKEET_MELS = 128
PARAKEET_FFT = 512
PARAKEET_WINDOW = 400
PARAKEET_SUBSAMPLING = 8
PARAKEET_KERNEL = 9
PARAKEET_DURATIONS = (0, 1, 2, 3, 4)
PARAKEET_AUDIO_CTX = 5000
WORD_START = "\u2581"
# Pre-activations of the wired LSTM and joint: saturating, far from any tie.
LSTM_DRIVE = 10.0
JOINT_DRIVE = 10.0


def parakeet_tensors(state, head, layer, channels, kernel, pred_dim, pred_layers, n_vocab,
                     wtype, subsampling, mels):
    """(name, shape, type) of every tensor the Parakeet loader creates, in ggml order."""
    t = []
    features = mels // subsampling * channels
    pre = "encoder.pre_encode."
    t.append((pre + "out.weight", (features, state), wtype))
    t.append((pre + "out.bias", (state,), F32))
    for i in (0, 2, 3, 5, 6):
        shape = (1, 1, channels, channels) if i in (3, 6) else (3, 3, 1, channels)
        t.append((pre + f"conv.{i}.weight", shape, F32))
        t.append((pre + f"conv.{i}.bias", (1, 1, channels, 1), F32))
    for i in range(layer):
        p = f"encoder.layers.{i}."
        for norm in ("norm_feed_forward1", "norm_conv", "norm_self_att", "norm_feed_forward2",
                     "norm_out"):
            t.append((p + norm + ".weight", (state,), F32))
            t.append((p + norm + ".bias", (state,), F32))
        for ff in ("feed_forward1", "feed_forward2"):
            t.append((p + ff + ".linear1.weight", (state, 4 * state), wtype))
            t.append((p + ff + ".linear2.weight", (4 * state, state), wtype))
        t.append((p + "conv.pointwise_conv1.weight", (state, 2 * state), wtype))
        t.append((p + "conv.depthwise_conv.weight", (kernel, state), F32))
        for bn in ("weight", "bias", "running_mean", "running_var"):
            t.append((p + "conv.batch_norm." + bn, (state,), F32))
        t.append((p + "conv.batch_norm.num_batches_tracked", (1,), GGML_I32))
        t.append((p + "conv.pointwise_conv2.weight", (state, state), wtype))
        for u in ("u", "v"):
            t.append((p + f"self_attn.pos_bias_{u}", (state // head, head), F32))
        for lin in ("q", "k", "v", "out", "pos"):
            t.append((p + f"self_attn.linear_{lin}.weight", (state, state), wtype))
    t.append(("decoder.prediction.embed.weight", (pred_dim, n_vocab + 1), wtype))
    for i in range(pred_layers):
        t.append((f"decoder.prediction.dec_rnn.lstm.weight_ih_l{i}", (pred_dim, 4 * pred_dim),
                  wtype))
        t.append((f"decoder.prediction.dec_rnn.lstm.weight_hh_l{i}", (pred_dim, 4 * pred_dim),
                  wtype))
        t.append((f"decoder.prediction.dec_rnn.lstm.bias_h_l{i}", (4 * pred_dim,), F32))
    n_out = n_vocab + 1 + len(PARAKEET_DURATIONS)
    t.append(("joint.pred.weight", (pred_dim, pred_dim), wtype))
    t.append(("joint.pred.bias", (pred_dim,), F32))
    t.append(("joint.enc.weight", (state, pred_dim), wtype))
    t.append(("joint.enc.bias", (pred_dim,), F32))
    t.append(("joint.joint_net.2.weight", (pred_dim, n_out), wtype))
    t.append(("joint.joint_net.2.bias", (n_out,), F32))
    return t


def tensor_bytes(shape, ttype):
    n = math.prod(shape)
    if ttype == Q8_0:
        return n // 32 * 34
    return n * (2 if ttype == F16 else 4)


def dense(shape, ttype, cells):
    """A 2-D tensor (ggml order: shape[0] per row) with `cells` {(row, col): value}."""
    cols, rows = shape[0], math.prod(shape[1:])
    values = [0.0] * (cols * rows)
    for (row, col), value in cells.items():
        values[row * cols + col] = value
    return struct.pack("<%d%s" % (len(values), "e" if ttype == F16 else "f"), *values)


def write_parakeet(out, args):
    damage = args.damage
    shape = PARAKEET_SHAPES[args.shape]
    real = args.shape == "real"
    w = Writer(out)
    if real:
        script = []
        n_vocab = shape["vocab"]
        pred_dim, max_tokens = shape["pred_dim"], shape["max_tokens"]
    else:
        script = [WORD_START + word for word in args.transcript.split()]
        # Token 0 is <unk>, then the script; the blank is n_vocab.
        n_vocab = len(script) + 1
        pred_dim = max(16 if args.shape == "fuzz" else 64, (n_vocab + 1 + 31) // 32 * 32)
        max_tokens = len(script) + 1
    wtype = F16
    ftype = 1
    if args.weight_type == "q8_0":
        wtype, ftype = Q8_0, 7
    if damage == "bad-ftype":
        ftype = 5  # no longer a ggml file type

    magic = 0x6C6D6767 if damage == "bad-magic" else GGML_MAGIC
    durations = () if damage == "zero-durations" else PARAKEET_DURATIONS
    # A file consistent in itself that the engine's graph (three halvings) cannot take:
    # it asserts at the first encode.
    subsampling = 4 if damage == "subsampling-4" else PARAKEET_SUBSAMPLING
    mels = shape.get("mels", PARAKEET_MELS)
    n_fft = shape.get("fft", PARAKEET_FFT)
    n_window = shape.get("window", PARAKEET_WINDOW)
    header = struct.pack("<I", magic) + i32(
        n_vocab, PARAKEET_AUDIO_CTX, shape["state"], shape["head"], shape["layer"],
        mels, ftype, n_fft, subsampling, shape["channels"],
        PARAKEET_KERNEL, pred_dim, shape["pred_layers"], len(durations), max_tokens)
    if damage == "cut-header":
        w.raw(header[:30])
        return
    w.raw(header)
    n_fb = n_fft // 2 + 1
    w.raw(i32(mels, n_fb) + bytes(4 * mels * n_fb))
    window = [0.5 - 0.5 * math.cos(2 * math.pi * i / n_window) for i in range(n_window)]
    w.raw(i32(n_window) + struct.pack("<%df" % n_window, *window))
    w.raw(struct.pack("<%dI" % len(durations), *durations))

    tokens = ["<unk>"] + script if not real else ["<unk>"] + [
        WORD_START + "t%d" % i for i in range(1, n_vocab)]
    count = {"vocab-short": n_vocab - 1, "vocab-long": n_vocab + 1,
             "huge-vocab": 1 << 30}.get(damage, n_vocab)
    parts = [i32(count)]
    for token in tokens[:count]:
        encoded = token.encode()
        parts.append(i32(len(encoded)) + encoded)
    if damage == "vocab-long":
        parts.append(i32(1) + b"x")
    vocab = b"".join(parts)
    if damage == "cut-vocab":
        w.raw(vocab[: len(vocab) // 2])
        return
    w.raw(vocab)
    if damage in ("no-tensors", "huge-vocab"):
        return

    tensors = parakeet_tensors(shape["state"], shape["head"], shape["layer"], shape["channels"],
                               PARAKEET_KERNEL, pred_dim, shape["pred_layers"], n_vocab, wtype,
                               subsampling, mels)
    data = {}
    n_out = n_vocab + 1 + len(PARAKEET_DURATIONS)
    longest = len(PARAKEET_DURATIONS) - 1
    if real:
        # Every frame is blank with duration 1, as speech between words is.
        bias = [0.0] * n_out
        bias[n_vocab] = 1.0
        bias[n_vocab + 1 + 1] = 1.0
        data["joint.joint_net.2.bias"] = struct.pack("<%df" % n_out, *bias)
    else:
        d = pred_dim
        data["decoder.prediction.embed.weight"] = dense(
            (d, n_vocab + 1), wtype, {(k, k): 1.0 for k in range(1, n_vocab + 1)})
        # Gates [i, f, o, c]: input and output open, forget closed, the cell driven by x.
        gate_bias = [LSTM_DRIVE] * d + [-LSTM_DRIVE] * d + [LSTM_DRIVE] * d + [0.0] * d
        data["decoder.prediction.dec_rnn.lstm.bias_h_l0"] = struct.pack(
            "<%df" % (4 * d), *gate_bias)
        data["decoder.prediction.dec_rnn.lstm.weight_ih_l0"] = dense(
            (d, 4 * d), wtype, {(3 * d + k, k): LSTM_DRIVE for k in range(d)})
        data["joint.pred.weight"] = dense((d, d), wtype, {(k, k): 1.0 for k in range(d)})
        cells = {}
        for k in range(1, n_vocab):
            nxt = k + 1 if k + 1 < n_vocab else n_vocab
            cells[(nxt, k)] = JOINT_DRIVE
        if n_vocab > 1:
            cells[(1, n_vocab)] = JOINT_DRIVE  # from the starting blank to the first token
            cells[(n_vocab + 1 + longest, n_vocab - 1)] = 2 * JOINT_DRIVE
        data["joint.joint_net.2.weight"] = dense((d, n_out), wtype, cells)
        bias = [0.0] * n_out
        bias[n_vocab + 1] = 1.0  # duration 0 unless the last token asks for the longest
        data["joint.joint_net.2.bias"] = struct.pack("<%df" % n_out, *bias)
    # Batch-norm variance one, so that the zero encoder stays finite.
    ones = struct.pack("<%df" % shape["state"], *([1.0] * shape["state"]))
    for name, _, _ in tensors:
        if name.endswith("running_var"):
            data[name] = ones

    if damage == "missing-tensor":
        tensors = tensors[:-3] + tensors[-2:]
    elif damage == "extra-tensor":
        tensors = tensors + [("joint.extra.weight", (4,), F32)]
    elif damage == "transposed":
        name, shp, tt = tensors[0]
        tensors = [(name, (shp[1], shp[0]), tt)] + tensors[1:]
    elif damage == "five-dims":
        encoded = tensors[0][0].encode()
        w.raw(i32(5, len(encoded), F32) + i32(1, 1, 1, 1, 1, 1, 1, 1) + encoded)
        return
    for i, (name, shp, ttype) in enumerate(tensors):
        if damage == "truncated" and i == len(tensors) // 2:
            encoded = name.encode()
            w.raw(i32(len(shp), len(encoded), ttype) + i32(*shp) + encoded + bytes(10))
            return
        encoded = name.encode()
        w.raw(i32(len(shp), len(encoded), ttype) + i32(*shp) + encoded)
        payload = data.get(name)
        if payload is not None:
            assert len(payload) == tensor_bytes(shp, ttype), name
            w.raw(payload)
            continue
        left = tensor_bytes(shp, ttype)
        zeros = bytes(1 << 22)
        while left:
            piece = min(left, len(zeros))
            w.raw(zeros[:piece])
            left -= piece


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--kind", choices=("whisper", "silero", "parakeet"), default="whisper")
    parser.add_argument("--shape", choices=tuple(SHAPES) + ("real", "fuzz"), default="test",
                        help="whisper: test, tiny, base, small; parakeet: test, real (0.6B) "
                             "or fuzz (a few kilobytes)")
    parser.add_argument("--weight-type", choices=("f16", "q8_0"), default="f16",
                        help="parakeet: the type of the matrix weights")
    parser.add_argument("--vocab", choices=("english", "multilingual"), default="english")
    parser.add_argument("--transcript", default="hello world",
                        help="text the decode emits (words; merged when too many)")
    parser.add_argument("--weights", choices=("zero", "noise"), default="zero",
                        help="block weights: zero keeps the transcript exact; noise is "
                             "for 'runs and returns' checks only")
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--speech-probability", type=float, default=0.9,
                        help="silero: the detector's answer for every window")
    parser.add_argument("--damage", choices=sorted(set(DAMAGES + PARAKEET_DAMAGES)))
    parser.add_argument("--out", required=True)
    args = parser.parse_args()
    if not 0.0 < args.speech_probability < 1.0:
        parser.error("--speech-probability must lie strictly between 0 and 1")
    if args.kind == "parakeet":
        if args.shape not in PARAKEET_SHAPES:
            parser.error("a Parakeet file is of shape test, real or fuzz")
        if args.damage and args.damage not in PARAKEET_DAMAGES:
            parser.error("no such damage for a Parakeet file")
        if args.shape == "test" and args.weight_type != "f16":
            parser.error("the scripted Parakeet file is f16")
    elif args.shape in ("real", "fuzz") or (args.damage and args.damage not in DAMAGES):
        parser.error("--shape real or fuzz and the Parakeet damages are for --kind parakeet")

    tmp = args.out + ".part"
    with open(tmp, "wb") as out:
        if args.damage != "empty":
            writers = {"whisper": write_whisper, "silero": write_silero,
                       "parakeet": write_parakeet}
            writers[args.kind](out, args)
    os.replace(tmp, args.out)


if __name__ == "__main__":
    sys.exit(main())
