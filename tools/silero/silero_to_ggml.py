#!/usr/bin/python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""Converts Silero VAD's ONNX export (v5/v6 layout) into the ggml Silero file that
whisper.cpp's speech detector loads.

Only the 16 kHz branch of the graph is read. Before anything is written the graph is
checked against the one architecture the ggml loader knows: the reflect padding, the STFT
convolution and its magnitude, four fused encoder convolutions with their strides and
kernels, one forward LSTM whose gate order is traced from the stored constants through
the slices that feed it, and the decoder head. Anything else is refused with the reason;
nothing is guessed, because a file with a wrong layout still loads and runs, and quietly
finds a fraction of the speech.

Usage: silero_to_ggml.py INPUT.onnx OUTPUT.bin
Exit status 0 when written, 1 when the graph is refused, 2 on a usage or I/O error.
Reads with python3-onnx; the arithmetic is plain Python (struct), no numpy.
"""

import os
import struct
import sys
import tempfile

import onnx
from onnx import TensorProto

GGML_MAGIC = 0x67676D6C
GGML_F32 = 0
GGML_F16 = 1
MODEL_TYPE = b"silero-16k"
VERSION = (6, 2, 0)
WINDOW = 512
CONTEXT = 64
HIDDEN = 128
# (in, out, kernel) of the encoder convolutions and their strides, as the loader knows them.
ENCODER = [(129, 128, 3), (128, 64, 3), (64, 64, 3), (64, 128, 3)]
ENCODER_STRIDES = [1, 2, 2, 1]
STFT_SHAPE = [258, 1, 256]
STFT_HOP = 128
STFT_BINS = 129
RIGHT_PAD = 64
# ONNX's LSTM takes its gates as (i, o, f, c); the ggml file holds PyTorch's (i, f, g, o).
# So ONNX gate k must come from PyTorch gate ONNX_FROM_TORCH[k] of the stored constants.
ONNX_FROM_TORCH = [0, 3, 1, 2]
INT64_MAX = 2**63 - 1


class Refused(Exception):
    pass


def refuse(message):
    raise Refused(message)


class Graph:
    """The nodes of one branch and all its nested subgraphs, by the names they produce.
    Subgraphs read outer names directly, so one flat table serves every scope."""

    def __init__(self, graph):
        self.producer = {}
        self.constants = {}
        self.nodes = []
        self.outputs = [o.name for o in graph.output]
        self._add(graph)

    def _add(self, graph):
        for node in graph.node:
            self.nodes.append(node)
            for out in node.output:
                if out:
                    if out in self.producer:
                        refuse(f"the name {out} is produced twice in the graph")
                    self.producer[out] = node
            if node.op_type == "Constant":
                if len(node.attribute) != 1 or node.attribute[0].name != "value":
                    refuse(f"the constant {node.output[0]} is not a plain tensor")
                self.constants[node.output[0]] = node.attribute[0].t
            for attr in node.attribute:
                if attr.type == onnx.AttributeProto.GRAPH:
                    self._add(attr.g)

    def node(self, name):
        return self.producer.get(name)

    def of_type(self, op):
        return [n for n in self.nodes if n.op_type == op]

    def ints(self, name):
        """The values of a constant int64 tensor."""
        t = self.constants.get(name)
        if t is None or t.data_type != TensorProto.INT64:
            refuse(f"{name} is not an integer constant")
        if t.raw_data:
            return list(struct.unpack("<%dq" % (len(t.raw_data) // 8), t.raw_data))
        return list(t.int64_data)

    def sources(self, name, passing=("Identity", "Squeeze", "Unsqueeze", "Cast")):
        """The names `name` comes from when followed back through shape-only steps and
        through both branches of If nodes."""
        node = self.node(name)
        if node is not None and node.op_type in passing:
            return self.sources(node.input[0], passing)
        if node is not None and node.op_type == "If":
            index = list(node.output).index(name)
            ends = set()
            for a in node.attribute:
                if a.type == onnx.AttributeProto.GRAPH:
                    ends |= self.sources(a.g.output[index].name, passing)
            return ends
        return {name}

    def source_node(self, name):
        """The one node that computes `name` past shape-only steps, or None."""
        ends = self.sources(name)
        return self.node(ends.pop()) if len(ends) == 1 else None


def attr(node, key, default=None):
    for a in node.attribute:
        if a.name == key:
            return onnx.helper.get_attribute_value(a)
    return default


def tensor_floats(t, name):
    if t.data_type != TensorProto.FLOAT:
        refuse(f"{name} is not stored as 32-bit floats")
    count = 1
    for d in t.dims:
        count *= d
    if t.raw_data:
        if len(t.raw_data) != 4 * count:
            refuse(f"{name} holds {len(t.raw_data)} bytes for {count} values")
        return list(struct.unpack("<%df" % count, t.raw_data))
    if len(t.float_data) != count:
        refuse(f"{name} holds {len(t.float_data)} values for {count}")
    return list(t.float_data)


def weight(g, name, role, shape):
    t = g.constants.get(name)
    if t is None:
        refuse(f"the {role} is not a constant of the graph")
    if list(t.dims) != shape:
        refuse(f"the {role} has shape {list(t.dims)}, not {shape}")
    return tensor_floats(t, role)


def branch_16k(model):
    """The then-branch of If(sr == 16000)."""
    ins = [i.name for i in model.graph.input]
    outs = [o.name for o in model.graph.output]
    if ins != ["input", "state", "sr"] or outs != ["output", "stateN"]:
        refuse(f"the graph's inputs {ins} and outputs {outs} are not Silero's")
    top = Graph(model.graph)
    for node in top.of_type("If"):
        cond = top.node(node.input[0])
        if cond is None or cond.op_type != "Equal" or "sr" not in cond.input:
            continue
        other = [x for x in cond.input if x != "sr"]
        if len(other) != 1 or top.ints(other[0]) != [16000]:
            continue
        then = [a.g for a in node.attribute if a.name == "then_branch"]
        if then:
            return Graph(then[0])
    refuse("the graph has no branch for 16 kHz input (If on sr == 16000)")


def check_slice(g, node, axis, start, end):
    """Whether Slice `node` takes [start, end) of `axis` (end None: to the end), step 1."""
    if node is None or node.op_type != "Slice" or len(node.input) < 4:
        return False
    steps = g.ints(node.input[4]) if len(node.input) > 4 and node.input[4] else [1]
    begin, stop = g.ints(node.input[1]), g.ints(node.input[2])
    if g.ints(node.input[3]) != [axis] or steps != [1] or begin != [start]:
        return False
    return stop[0] >= INT64_MAX // 2 if end is None else stop == [end]


def full_slices(g, name):
    """Follows `name` back through Cast and whole-axis Slices."""
    while True:
        node = g.node(name)
        if node is not None and node.op_type == "Cast":
            name = node.input[0]
        elif node is not None and node.op_type == "Slice" and len(node.input) >= 4 and \
                g.ints(node.input[1]) == [0] and g.ints(node.input[2])[0] >= INT64_MAX // 2:
            name = node.input[0]
        else:
            return node, name


def evaluate_ints(g, name):
    """Evaluates the small integer computations the export makes its pad list with."""
    node = g.node(name)
    if node is None:
        refuse(f"{name} has no producer")
    op = node.op_type
    if op == "Constant":
        t = g.constants[name]
        return g.ints(name), list(t.dims)
    if op == "ConstantOfShape":
        shape, _ = evaluate_ints(g, node.input[0])
        value = attr(node, "value")
        fill = 0
        if value is not None:
            fill = g_value(value)
        n = 1
        for d in shape:
            n *= d
        return [fill] * n, shape
    if op == "Cast":
        return evaluate_ints(g, node.input[0])
    if op == "Concat":
        if attr(node, "axis") != 0:
            refuse("the pad list is built in a way this converter does not know")
        values = []
        for x in node.input:
            v, dims = evaluate_ints(g, x)
            if len(dims) != 1:
                refuse("the pad list is built in a way this converter does not know")
            values += v
        return values, [len(values)]
    if op == "Reshape":
        values, _ = evaluate_ints(g, node.input[0])
        shape = g.ints(node.input[1]) if node.input[1] in g.constants else \
            evaluate_ints(g, node.input[1])[0]
        if shape == [-1]:
            return values, [len(values)]
        if len(shape) == 2 and shape[0] == -1 and len(values) % shape[1] == 0:
            return values, [len(values) // shape[1], shape[1]]
        refuse("the pad list is built in a way this converter does not know")
    if op == "Slice":
        values, dims = evaluate_ints(g, node.input[0])
        steps = g.ints(node.input[4]) if len(node.input) > 4 else [1]
        if len(dims) == 2 and g.ints(node.input[3]) == [0] and steps == [-1] and \
                g.ints(node.input[1]) == [-1] and g.ints(node.input[2])[0] <= -INT64_MAX // 2:
            rows = [values[i * dims[1]:(i + 1) * dims[1]] for i in range(dims[0])]
            return [v for row in reversed(rows) for v in row], dims
        refuse("the pad list is built in a way this converter does not know")
    if op == "Transpose":
        values, dims = evaluate_ints(g, node.input[0])
        if len(dims) == 2 and attr(node, "perm") == [1, 0]:
            return [values[r * dims[1] + c] for c in range(dims[1]) for r in range(dims[0])], \
                [dims[1], dims[0]]
    refuse("the pad list is built in a way this converter does not know")


def g_value(t):
    if t.data_type == TensorProto.INT64:
        return (list(struct.unpack("<%dq" % (len(t.raw_data) // 8), t.raw_data))
                if t.raw_data else list(t.int64_data))[0]
    return 0


def conv_attrs_ok(node, kernel, stride, pads):
    return (attr(node, "kernel_shape") == [kernel] and attr(node, "strides", [1]) == [stride]
            and attr(node, "pads", [0, 0]) == pads and attr(node, "dilations", [1]) == [1]
            and attr(node, "group", 1) == 1 and attr(node, "auto_pad", b"NOTSET") == b"NOTSET")


def check_front(g):
    """The padding, the STFT and its magnitude; returns the STFT basis and the name of the
    magnitude that the encoder reads."""
    pads = [n for n in g.of_type("Pad") if n.input[0] == "input"]
    if len(pads) != 1:
        refuse("the 16 kHz branch does not pad its input once")
    pad = pads[0]
    if attr(pad, "mode") != b"reflect":
        refuse("the input is not padded by reflection")
    values, _ = evaluate_ints(g, pad.input[1])
    if values != [0, 0, 0, RIGHT_PAD]:
        refuse(f"the input is padded by {values}, not {RIGHT_PAD} samples on the right")

    stft = [n for n in g.of_type("Conv") if g.sources(n.input[0]) == {pad.output[0]}]
    if len(stft) != 1:
        refuse("no STFT convolution reads the padded input")
    stft = stft[0]
    basis_name = stft.input[1]
    if len(stft.input) > 2 and stft.input[2]:
        refuse("the STFT convolution has a bias")
    if not conv_attrs_ok(stft, STFT_SHAPE[2], STFT_HOP, [0, 0]):
        refuse(f"the STFT convolution is not kernel {STFT_SHAPE[2]}, stride {STFT_HOP}, no padding")
    basis = weight(g, basis_name, "STFT basis", STFT_SHAPE)

    sqrts = [n for n in g.of_type("Sqrt")]
    for sq in sqrts:
        add = g.node(sq.input[0])
        if add is None or add.op_type != "Add":
            continue
        parts = []
        for x in add.input:
            p = g.node(x)
            if p is None or p.op_type != "Pow" or g_float(g, p.input[1]) != 2.0:
                break
            node, _ = full_slices(g, p.input[0])
            parts.append(node)
        if len(parts) != 2:
            continue
        real = any(check_slice(g, n, 1, 0, STFT_BINS) for n in parts)
        imag = any(check_slice(g, n, 1, STFT_BINS, None) for n in parts)
        sources = {full_slices(g, n.input[0])[1] if n is not None else None for n in parts}
        if real and imag and sources == {stft.output[0]}:
            return basis, sq.output[0]
    refuse(f"the STFT output is not split at {STFT_BINS} channels into a magnitude")


def g_float(g, name):
    t = g.constants.get(name)
    if t is None or t.data_type != TensorProto.FLOAT:
        return None
    return tensor_floats(t, name)[0] if list(t.dims) in ([], [1]) else None


def check_encoder(g, magnitude):
    """The four fused convolutions with their ReLUs; returns their tensors and the name of
    the last ReLU's output."""
    tensors = []
    current = magnitude
    for i, ((c_in, c_out, kernel), stride) in enumerate(zip(ENCODER, ENCODER_STRIDES)):
        convs = [n for n in g.of_type("Conv") if n.input[0] == current]
        if len(convs) != 1:
            refuse(f"encoder layer {i} is not one convolution of the layer before")
        conv = convs[0]
        if not conv.input[1].endswith(f"encoder.{i}.reparam_conv.weight") or len(conv.input) < 3:
            refuse(f"encoder layer {i} does not use encoder.{i}.reparam_conv's weight and bias")
        if not conv_attrs_ok(conv, kernel, stride, [1, 1]):
            refuse(f"encoder layer {i} is not kernel {kernel}, stride {stride}, padding 1")
        w = weight(g, conv.input[1], f"encoder {i} weight", [c_out, c_in, kernel])
        b = weight(g, conv.input[2], f"encoder {i} bias", [c_out])
        relus = [n for n in g.of_type("Relu") if n.input[0] == conv.output[0]]
        if len(relus) != 1:
            refuse(f"encoder layer {i} is not followed by a ReLU")
        current = relus[0].output[0]
        tensors.append((w, b))
    return tensors, current


def gate_segments(g, name):
    """Traces an LSTM weight input back to row ranges of stored constants: a list of
    (constant, first row, end row) in the order the LSTM reads them."""
    node = g.node(name)
    if node is None:
        refuse(f"the LSTM input {name} has no producer")
    if node.op_type == "Constant":
        t = g.constants[name]
        return [(name, 0, t.dims[0] if t.dims else 0)]
    if node.op_type == "Unsqueeze":
        axes = g.ints(node.input[1]) if len(node.input) > 1 else attr(node, "axes")
        if axes != [0]:
            refuse("an LSTM weight is reshaped in a way this converter does not know")
        inner = gate_segments(g, node.input[0])
        return inner
    if node.op_type == "Concat":
        if attr(node, "axis") != 0:
            refuse("an LSTM weight is joined along an axis this converter does not know")
        return [s for x in node.input for s in gate_segments(g, x)]
    if node.op_type == "Slice":
        steps = g.ints(node.input[4]) if len(node.input) > 4 and node.input[4] else [1]
        if g.ints(node.input[3]) != [0] or steps != [1]:
            refuse("an LSTM weight is sliced in a way this converter does not know")
        start, end = g.ints(node.input[1])[0], g.ints(node.input[2])[0]
        out = []
        for const, a, b in gate_segments(g, node.input[0]):
            lo, hi = max(a, a + start), min(b, a + end)
            if lo < hi:
                out.append((const, lo, hi))
        return out
    if node.op_type == "Identity":
        return gate_segments(g, node.input[0])
    refuse(f"an LSTM weight comes from a {node.op_type} step this converter does not know")


def gate_order(segments, role):
    """Maps the LSTM's HIDDEN-row gates to the rows of the stored constants and checks that
    ONNX gate k reads PyTorch gate ONNX_FROM_TORCH[k]. Returns the constants in order."""
    rows = []
    for const, a, b in segments:
        rows += [(const, r) for r in range(a, b)]
    if len(rows) % (4 * HIDDEN) != 0 or not rows:
        refuse(f"the LSTM's {role} does not have {4 * HIDDEN} rows per part")
    consts = []
    for part in range(len(rows) // (4 * HIDDEN)):
        block = rows[part * 4 * HIDDEN:(part + 1) * 4 * HIDDEN]
        const = block[0][0]
        if any(c != const for c, _ in block):
            refuse(f"the LSTM's {role} mixes constants inside one part")
        for gate in range(4):
            first = ONNX_FROM_TORCH[gate] * HIDDEN
            want = list(range(first, first + HIDDEN))
            if [r for _, r in block[gate * HIDDEN:(gate + 1) * HIDDEN]] != want:
                refuse(f"the LSTM's {role} is not read in the gate order (i, f, g, o) "
                       "of the stored constants")
        consts.append(const)
    return consts


def check_lstm(g, encoded):
    lstms = g.of_type("LSTM")
    if not lstms:
        refuse("the 16 kHz branch has no LSTM")
    found = None
    for lstm in lstms:
        if attr(lstm, "direction", b"forward") != b"forward":
            refuse("the LSTM does not run forward")
        if attr(lstm, "hidden_size") != HIDDEN:
            refuse(f"the LSTM's hidden size is {attr(lstm, 'hidden_size')}, not {HIDDEN}")
        known = {"hidden_size", "direction"}
        extra = [a.name for a in lstm.attribute if a.name not in known]
        if extra:
            refuse(f"the LSTM has attributes this converter does not know: {extra}")
        if len(lstm.input) < 4 or (len(lstm.input) > 4 and lstm.input[4]):
            refuse("the LSTM has no bias or uses sequence lengths")
        if len(lstm.input) > 7 and lstm.input[7]:
            refuse("the LSTM uses peepholes")
        if g.sources(lstm.input[0]) != {encoded}:
            refuse("the LSTM does not read the encoder's output")
        (w_ih,) = gate_order(gate_segments(g, lstm.input[1]), "input weights")
        (w_hh,) = gate_order(gate_segments(g, lstm.input[2]), "recurrent weights")
        b = gate_order(gate_segments(g, lstm.input[3]), "biases")
        if len(b) != 2:
            refuse("the LSTM's bias is not an input and a recurrent part")
        names = (w_ih, w_hh, b[0], b[1])
        if found is not None and found[1] != names:
            refuse("the LSTMs of the graph use different weights")
        found = (lstm, names)
    w_ih, w_hh, b_ih, b_hh = found[1]
    for name, role in ((w_ih, "weight_ih"), (w_hh, "weight_hh"), (b_ih, "bias_ih"),
                       (b_hh, "bias_hh")):
        if not name.endswith(f"decoder.rnn.{role}"):
            refuse(f"the LSTM's {role} comes from {name}")
    return ([weight(g, w_ih, "LSTM input weights", [4 * HIDDEN, HIDDEN]),
             weight(g, w_hh, "LSTM recurrent weights", [4 * HIDDEN, HIDDEN]),
             weight(g, b_ih, "LSTM input bias", [4 * HIDDEN]),
             weight(g, b_hh, "LSTM recurrent bias", [4 * HIDDEN])],
            {o for lstm in lstms for o in lstm.output[1:2]})


def check_head(g, hidden_outputs):
    convs = [n for n in g.of_type("Conv") if n.input[1].endswith("decoder.decoder.2.weight")]
    if len(convs) != 1 or len(convs[0].input) < 3:
        refuse("the head is not the decoder.decoder.2 convolution with a bias")
    conv = convs[0]
    if not conv_attrs_ok(conv, 1, 1, [0, 0]):
        refuse("the head convolution is not 1×1")
    relu = g.node(conv.input[0])
    if relu is None or relu.op_type != "Relu":
        refuse("the head does not start with a ReLU")
    if not g.sources(relu.input[0]) <= hidden_outputs:
        refuse("the head does not read the LSTM's hidden state")
    w = weight(g, conv.input[1], "head weight", [1, HIDDEN, 1])
    b = weight(g, conv.input[2], "head bias", [1])
    sig = [n for n in g.of_type("Sigmoid") if n.input[0] == conv.output[0]]
    if len(sig) != 1:
        refuse("the head is not followed by a sigmoid")
    node = g.source_node(g.outputs[0])
    if node is None or node.op_type != "ReduceMean" or attr(node, "axes") != [1] or \
            g.sources(node.input[0]) != {sig[0].output[0]}:
        refuse("the branch's answer is not the mean over time of the head's sigmoid")
    return w, b


class Writer:
    def __init__(self):
        self.parts = []

    def i32(self, *values):
        self.parts.append(struct.pack("<%di" % len(values), *values))

    def tensor(self, name, dims, ggml_type, values):
        """`dims` outermost first, as ONNX and PyTorch list them; ggml lists them innermost
        first over the same row-major data."""
        encoded = name.encode()
        self.i32(len(dims), len(encoded), ggml_type)
        self.i32(*reversed(dims)) if dims else None
        self.parts.append(encoded)
        fmt = "e" if ggml_type == GGML_F16 else "f"
        try:
            self.parts.append(struct.pack("<%d%s" % (len(values), fmt), *values))
        except OverflowError:
            refuse(f"{name} holds a value too large for 16-bit floats")

    def data(self):
        return b"".join(self.parts)


def convert(model):
    if not any(o.domain in ("", "ai.onnx") and o.version >= 16 for o in model.opset_import):
        refuse("the graph is not for ONNX opset 16 or later")
    g = branch_16k(model)
    basis, magnitude = check_front(g)
    encoders, encoded = check_encoder(g, magnitude)
    lstm, hidden = check_lstm(g, encoded)
    head_w, head_b = check_head(g, hidden)

    w = Writer()
    w.i32(GGML_MAGIC, len(MODEL_TYPE))
    w.parts.append(MODEL_TYPE)
    w.i32(*VERSION, WINDOW, CONTEXT, len(ENCODER))
    for c_in, c_out, kernel in ENCODER:
        w.i32(c_in, c_out, kernel)
    w.i32(HIDDEN, HIDDEN, HIDDEN, 1)
    for i, ((c_in, c_out, kernel), (wt, b)) in enumerate(zip(ENCODER, encoders)):
        w.tensor(f"_model.encoder.{i}.reparam_conv.weight", [c_out, c_in, kernel], GGML_F16, wt)
        w.tensor(f"_model.encoder.{i}.reparam_conv.bias", [c_out], GGML_F32, b)
    w.tensor("_model.decoder.rnn.weight_ih", [4 * HIDDEN, HIDDEN], GGML_F32, lstm[0])
    w.tensor("_model.decoder.rnn.weight_hh", [4 * HIDDEN, HIDDEN], GGML_F32, lstm[1])
    w.tensor("_model.decoder.rnn.bias_ih", [4 * HIDDEN], GGML_F32, lstm[2])
    w.tensor("_model.decoder.rnn.bias_hh", [4 * HIDDEN], GGML_F32, lstm[3])
    w.tensor("_model.decoder.decoder.2.weight", [HIDDEN], GGML_F16, head_w)
    w.tensor("_model.decoder.decoder.2.bias", [], GGML_F32, head_b)
    w.tensor("_model.stft.forward_basis_buffer", STFT_SHAPE, GGML_F16, basis)
    return w.data()


def main(argv):
    if len(argv) != 3:
        print("usage: silero_to_ggml.py INPUT.onnx OUTPUT.bin", file=sys.stderr)
        return 2
    source, target = argv[1], argv[2]
    try:
        model = onnx.load(source)
    except Exception as e:  # onnx raises a protobuf DecodeError or OSError
        print(f"silero_to_ggml: {source} could not be read as an ONNX model: {e}",
              file=sys.stderr)
        return 1 if not isinstance(e, OSError) else 2
    try:
        data = convert(model)
    except Refused as e:
        print(f"silero_to_ggml: {source} is not a Silero VAD graph this converter knows: {e}.",
              file=sys.stderr)
        return 1
    directory = os.path.dirname(os.path.abspath(target))
    try:
        # Written whole or not at all: a cut file is worse than none.
        fd, partial = tempfile.mkstemp(dir=directory, prefix=".silero-")
        with os.fdopen(fd, "wb") as out:
            out.write(data)
        os.chmod(partial, 0o644)
        os.replace(partial, target)
    except OSError as e:
        print(f"silero_to_ggml: {target} could not be written: {e}", file=sys.stderr)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
