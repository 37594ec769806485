#!/usr/bin/python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""The Silero converter on the real ONNX export (the published ggml file, byte for byte)
and on altered copies of it, made here with onnx.helper, which it must refuse.

Usage: silero_converter_test.py CONVERTER ONNX_FILE
Exit status 77 (skipped) when python3-onnx or the ONNX file is missing.
"""

import hashlib
import os
import struct
import subprocess
import sys
import tempfile
import unittest

try:
    import onnx
    from onnx import helper
except ImportError:
    print("python3-onnx is not installed", file=sys.stderr)
    sys.exit(77)

CONVERTER, ONNX_FILE = sys.argv[1], sys.argv[2]
PUBLISHED_SHA256 = "2aa269b785eeb53a82983a20501ddf7c1d9c48e33ab63a41391ac6c9f7fb6987"
PUBLISHED_BYTES = 885_098


def branch(model):
    """The 16 kHz branch, to alter in place."""
    for node in model.graph.node:
        if node.op_type == "If":
            return next(a.g for a in node.attribute if a.name == "then_branch")
    raise AssertionError("no If in the model")


def all_nodes(graph):
    for node in graph.node:
        yield node
        for a in node.attribute:
            if a.type == onnx.AttributeProto.GRAPH:
                yield from all_nodes(a.g)


def find(model, op, name_part=""):
    return [n for n in all_nodes(branch(model))
            if n.op_type == op and any(name_part in x for x in list(n.input) + list(n.output))]


def set_attr(node, key, value):
    for a in list(node.attribute):
        if a.name == key:
            node.attribute.remove(a)
    node.attribute.append(helper.make_attribute(key, value))


def constant(model, suffix):
    for n in all_nodes(branch(model)):
        if n.op_type == "Constant" and n.output[0].endswith(suffix):
            return n
    raise AssertionError(suffix)


def swap_gates(m):
    # The input weights read as stored, (i, f, g, o), where ONNX wants (i, o, f, c).
    for concat in find(m, "Concat", "rnn/Concat_output_0") + find(m, "Concat", "rnn_1/Concat_1"):
        inputs = list(concat.input)
        del concat.input[:]
        concat.input.extend([inputs[0], inputs[2], inputs[1]])


def reverse_lstm(m):
    for lstm in find(m, "LSTM"):
        set_attr(lstm, "direction", "reverse")


def smaller_hidden(m):
    for lstm in find(m, "LSTM"):
        set_attr(lstm, "hidden_size", 64)


def encoder_stride(m):
    set_attr(find(m, "Conv", "encoder/1/reparam_conv")[0], "strides", [1])


def encoder_kernel(m):
    set_attr(find(m, "Conv", "encoder/2/reparam_conv")[0], "kernel_shape", [5])


def stft_hop(m):
    set_attr(find(m, "Conv", "stft/Conv")[0], "strides", [64])


def constant_pad(m):
    set_attr(find(m, "Pad")[0], "mode", "constant")


def pad_left(m):
    t = constant(m, "stft/padding/Constant_1_output_0").attribute[0].t
    t.CopyFrom(helper.make_tensor(t.name, onnx.TensorProto.INT64, [2], [64, 0]))


def split_at_128(m):
    t = constant(m, "stft/Constant_8_output_0").attribute[0].t
    t.CopyFrom(helper.make_tensor(t.name, onnx.TensorProto.INT64, [1], [128]))


def only_8k(m):
    t = m.graph.node[0].attribute[0].t
    t.CopyFrom(helper.make_tensor(t.name, onnx.TensorProto.INT64, [], [8000]))


def head_shape(m):
    t = constant(m, "decoder.decoder.2.weight").attribute[0].t
    t.CopyFrom(helper.make_tensor(t.name, onnx.TensorProto.FLOAT, [1, 64, 1], [0.0] * 64))


def no_sigmoid(m):
    find(m, "Sigmoid")[0].op_type = "Relu"


def f16_overflow(m):
    # Conv weights are stored as f16, whose largest value is 65504.
    w = constant(m, "encoder.0.reparam_conv.weight").attribute[0].t
    w.raw_data = struct.pack("<f", 1e6) + w.raw_data[4:]


def renamed_input(m):
    m.graph.input[0].name = "audio"


ALTERATIONS = [
    (swap_gates, "gate order (i, f, g, o)"),
    (reverse_lstm, "does not run forward"),
    (smaller_hidden, "hidden size is 64"),
    (encoder_stride, "encoder layer 1 is not kernel 3, stride 2"),
    (encoder_kernel, "encoder layer 2 is not kernel 3"),
    (stft_hop, "STFT convolution is not kernel 256, stride 128"),
    (constant_pad, "not padded by reflection"),
    (pad_left, "padded by [0, 64, 0, 0]"),
    (split_at_128, "not split at 129 channels"),
    (only_8k, "no branch for 16 kHz"),
    (head_shape, "head weight has shape [1, 64, 1]"),
    (no_sigmoid, "not followed by a sigmoid"),
    (f16_overflow, "too large for 16-bit floats"),
    (renamed_input, "inputs ['audio', 'state', 'sr']"),
]


def convert(source, target):
    return subprocess.run([sys.executable, CONVERTER, source, target],
                          capture_output=True, text=True)


class SileroConverterTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory(prefix="vocette-silero-")
        self.out = os.path.join(self.dir.name, "ggml-silero-v6.2.0.bin")

    def tearDown(self):
        self.dir.cleanup()

    def test_the_real_export_becomes_the_published_file(self):
        done = convert(ONNX_FILE, self.out)
        self.assertEqual(done.returncode, 0, done.stderr)
        with open(self.out, "rb") as f:
            data = f.read()
        self.assertEqual(len(data), PUBLISHED_BYTES)
        self.assertEqual(hashlib.sha256(data).hexdigest(), PUBLISHED_SHA256)
        self.assertEqual(os.stat(self.out).st_mode & 0o777, 0o644)

    def test_altered_graphs_are_refused_with_the_reason_and_nothing_is_written(self):
        original = onnx.load(ONNX_FILE)
        for alter, reason in ALTERATIONS:
            with self.subTest(alter.__name__):
                model = onnx.ModelProto()
                model.CopyFrom(original)
                alter(model)
                source = os.path.join(self.dir.name, alter.__name__ + ".onnx")
                onnx.save(model, source)
                done = convert(source, self.out)
                self.assertEqual(done.returncode, 1, done.stderr)
                self.assertIn("is not a Silero VAD graph this converter knows", done.stderr)
                self.assertIn(reason, done.stderr)
                self.assertFalse(os.path.exists(self.out))
                self.assertEqual([n for n in os.listdir(self.dir.name) if n.startswith(".")], [])

    def test_unreadable_files_are_refused(self):
        with open(ONNX_FILE, "rb") as f:
            head = f.read(100_000)
        cut = os.path.join(self.dir.name, "cut.onnx")
        with open(cut, "wb") as f:
            f.write(head)
        for source, status in ((cut, 1), (os.path.join(self.dir.name, "missing.onnx"), 2)):
            with self.subTest(source):
                done = convert(source, self.out)
                self.assertEqual(done.returncode, status, done.stderr)
                self.assertIn("could not be read as an ONNX model", done.stderr)
                self.assertFalse(os.path.exists(self.out))


if __name__ == "__main__":
    if not os.path.isfile(ONNX_FILE):
        print(f"{ONNX_FILE} is missing: scripts/setup-silero fetches it", file=sys.stderr)
        sys.exit(77)
    unittest.main(argv=sys.argv[:1])
