#!/usr/bin/python3
"""Writes tiny random-weight speech models for the tests and benchmarks.

They have the inputs, outputs and metadata sherpa-onnx reads, so the engines'
real code paths run on them; what they "recognise" is gibberish. Weights come
from a fixed seed, so every build writes the same files.

usage: make_models.py OUTPUT_FOLDER
"""
import os
import struct
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

OPSET = [helper.make_opsetid("", 13)]
FEATURES = 80
DIM = 16  # encoder, decoder and joiner width
CONTEXT = 2
EMBED_DIM = 32

# The vocabulary: ids are positions. Letters, word-start pieces, a few longer
# pieces and some Chinese characters, as a bilingual BPE vocabulary has.
PIECES = (["<blk>", "<sos/eos>", "<unk>", "\u2581"]
          + [chr(c) for c in range(ord("a"), ord("z") + 1)]
          + ["\u2581" + chr(c) for c in range(ord("a"), ord("z") + 1)]
          + ["\u2581the", "er", "in", "on", "\u2581go", "'", "-"]
          + list("会议你好中文"))


def rng(name):
    return np.random.default_rng(abs(hash_name(name)))


def hash_name(name):
    h = 1469598103934665603
    for b in name.encode():
        h = ((h ^ b) * 1099511628211) % (1 << 63)
    return h


def const(name, array):
    return numpy_helper.from_array(np.asarray(array), name)


def save(graph, path, meta):
    model = helper.make_model(graph, opset_imports=OPSET, producer_name="quorvel-tests")
    model.ir_version = 8
    for k, v in meta.items():
        entry = model.metadata_props.add()
        entry.key, entry.value = k, str(v)
    onnx.checker.check_model(model)
    onnx.save(model, path)


def tensor(name, elem, shape):
    return helper.make_tensor_value_info(name, elem, shape)


def offline_encoder(path):
    r = rng("offline-encoder")
    w = (r.standard_normal((FEATURES, DIM)) * 0.05).astype(np.float32)
    nodes = [
        # Every fourth frame, as the real encoder's subsampling gives.
        helper.make_node("Slice", ["x", "starts", "ends", "axes", "steps"], ["xs"]),
        helper.make_node("MatMul", ["xs", "w"], ["h"]),
        helper.make_node("Tanh", ["h"], ["encoder_out"]),
        helper.make_node("Add", ["x_lens", "three"], ["l3"]),
        helper.make_node("Div", ["l3", "four"], ["encoder_out_lens"]),
    ]
    init = [const("starts", np.array([0], np.int64)), const("ends", np.array([1 << 62], np.int64)),
            const("axes", np.array([1], np.int64)), const("steps", np.array([4], np.int64)),
            const("w", w), const("three", np.array(3, np.int64)), const("four", np.array(4, np.int64))]
    graph = helper.make_graph(
        nodes, "encoder",
        [tensor("x", TensorProto.FLOAT, ["N", "T", FEATURES]), tensor("x_lens", TensorProto.INT64, ["N"])],
        [tensor("encoder_out", TensorProto.FLOAT, ["N", "T2", DIM]),
         tensor("encoder_out_lens", TensorProto.INT64, ["N"])], init)
    save(graph, path, {"model_type": "zipformer"})


def decoder(path, seed):
    r = rng(seed)
    table = (r.standard_normal((len(PIECES), DIM)) * 0.5).astype(np.float32)
    nodes = [
        helper.make_node("Gather", ["table", "y"], ["e"], axis=0),
        helper.make_node("ReduceMean", ["e"], ["decoder_out"], axes=[1], keepdims=0),
    ]
    graph = helper.make_graph(
        nodes, "decoder", [tensor("y", TensorProto.INT64, ["N", CONTEXT])],
        [tensor("decoder_out", TensorProto.FLOAT, ["N", DIM])], [const("table", table)])
    save(graph, path, {"vocab_size": len(PIECES), "context_size": CONTEXT})


def joiner(path, seed):
    r = rng(seed)
    w = (r.standard_normal((DIM, len(PIECES))) * 2.0).astype(np.float32)
    nodes = [
        helper.make_node("Add", ["encoder_out", "decoder_out"], ["s"]),
        helper.make_node("Tanh", ["s"], ["t"]),
        helper.make_node("MatMul", ["t", "w"], ["logit"]),
    ]
    graph = helper.make_graph(
        nodes, "joiner",
        [tensor("encoder_out", TensorProto.FLOAT, ["N", DIM]),
         tensor("decoder_out", TensorProto.FLOAT, ["N", DIM])],
        [tensor("logit", TensorProto.FLOAT, ["N", len(PIECES)])], [const("w", w)])
    save(graph, path, {"joiner_dim": DIM})


# The streaming encoder: one stack of one layer. All state shapes come from
# these numbers, in one place.
S_LEFT = 16
S_HEADS = 2
S_QDIM = 4
S_VDIM = 4
S_KERNEL = 7
S_CHUNK = 32  # feature frames the encoder moves on per call
S_T = S_CHUNK + 7  # feature frames it sees per call


def streaming_states():
    dim = DIM
    return [
        ("cached_key_0", [S_LEFT, "N", S_HEADS * S_QDIM]),
        ("cached_nonlin_attn_0", [1, "N", S_LEFT, 3 * dim // 4]),
        ("cached_val1_0", [S_LEFT, "N", S_HEADS * S_VDIM]),
        ("cached_val2_0", [S_LEFT, "N", S_HEADS * S_VDIM]),
        ("cached_conv1_0", ["N", dim, S_KERNEL // 2]),
        ("cached_conv2_0", ["N", dim, S_KERNEL // 2]),
        ("embed_states", ["N", 128, 3, (((FEATURES - 1) // 2) - 1) // 2]),
    ]


def streaming_encoder(path):
    r = rng("streaming-encoder")
    w = (r.standard_normal((FEATURES, DIM)) * 0.05).astype(np.float32)
    states = streaming_states()
    inputs = [tensor("x", TensorProto.FLOAT, ["N", S_T, FEATURES])]
    inputs += [tensor(n, TensorProto.FLOAT, s) for n, s in states]
    inputs.append(tensor("processed_lens", TensorProto.INT64, ["N"]))
    nodes = [
        helper.make_node("Slice", ["x", "starts", "ends", "axes", "steps"], ["xs"]),
        helper.make_node("MatMul", ["xs", "w"], ["h"]),
        helper.make_node("Tanh", ["h"], ["encoder_out"]),
    ]
    outputs = [tensor("encoder_out", TensorProto.FLOAT, ["N", S_CHUNK // 4, DIM])]
    for n, s in states:
        nodes.append(helper.make_node("Identity", [n], ["new_" + n]))
        outputs.append(tensor("new_" + n, TensorProto.FLOAT, s))
    nodes.append(helper.make_node("Add", ["processed_lens", "chunk"], ["new_processed_lens"]))
    outputs.append(tensor("new_processed_lens", TensorProto.INT64, ["N"]))
    init = [const("starts", np.array([0], np.int64)), const("ends", np.array([S_CHUNK], np.int64)),
            const("axes", np.array([1], np.int64)), const("steps", np.array([4], np.int64)),
            const("w", w), const("chunk", np.array(S_CHUNK // 4, np.int64))]
    graph = helper.make_graph(nodes, "encoder", inputs, outputs, init)
    save(graph, path, {
        "model_type": "zipformer2", "encoder_dims": DIM, "query_head_dims": S_QDIM,
        "value_head_dims": S_VDIM, "num_heads": S_HEADS, "num_encoder_layers": 1,
        "cnn_module_kernels": S_KERNEL, "left_context_len": S_LEFT, "T": S_T,
        "decode_chunk_len": S_CHUNK,
    })


def embedder(path):
    # The spectral shape of the whole input, centred, through a random
    # projection: different voices point in clearly different directions.
    r = rng("embedder")
    w = r.standard_normal((FEATURES, EMBED_DIM)).astype(np.float32)
    nodes = [
        helper.make_node("ReduceMean", ["feats"], ["m"], axes=[1], keepdims=0),
        helper.make_node("ReduceMean", ["m"], ["mm"], axes=[1], keepdims=1),
        helper.make_node("Sub", ["m", "mm"], ["c"]),
        helper.make_node("MatMul", ["c", "w"], ["embs"]),
    ]
    graph = helper.make_graph(
        nodes, "embedder", [tensor("feats", TensorProto.FLOAT, ["B", "T", FEATURES])],
        [tensor("embs", TensorProto.FLOAT, ["B", EMBED_DIM])], [const("w", w)])
    save(graph, path, {"framework": "wespeaker", "output_dim": EMBED_DIM, "sample_rate": 16000,
                       "normalize_samples": 1, "language": "English"})


def tokens(path):
    with open(path, "w", encoding="utf-8") as f:
        for i, p in enumerate(PIECES):
            f.write(f"{p} {i}\n")


def varint(n):
    out = bytearray()
    while True:
        b = n & 0x7F
        n >>= 7
        if n:
            out.append(b | 0x80)
        else:
            out.append(b)
            return bytes(out)


def field_bytes(number, payload):
    return varint(number << 3 | 2) + varint(len(payload)) + payload


def bpe_model(path):
    # A SentencePiece model message: field 1 holds one piece message each
    # (1: text, 2: score as a 32-bit float, 3: type), then the trainer spec.
    out = bytearray()
    for i, p in enumerate(PIECES):
        score = 0.0 if i < 3 else -float(i)
        kind = 2 if p == "<unk>" else (3 if p.startswith("<") else 1)
        piece = field_bytes(1, p.encode()) + varint(2 << 3 | 5) + struct.pack("<f", score) \
            + varint(3 << 3 | 0) + varint(kind)
        out += field_bytes(1, piece)
    out += field_bytes(2, field_bytes(1, b"unused"))
    with open(path, "wb") as f:
        f.write(out)


def main():
    root = sys.argv[1]
    offline = os.path.join(root, "offline")
    streaming = os.path.join(root, "streaming")
    os.makedirs(offline, exist_ok=True)
    os.makedirs(streaming, exist_ok=True)
    offline_encoder(os.path.join(offline, "encoder.onnx"))
    decoder(os.path.join(offline, "decoder.onnx"), "offline-decoder")
    joiner(os.path.join(offline, "joiner.onnx"), "offline-joiner")
    tokens(os.path.join(offline, "tokens.txt"))
    bpe_model(os.path.join(offline, "bpe.model"))
    streaming_encoder(os.path.join(streaming, "encoder.onnx"))
    decoder(os.path.join(streaming, "decoder.onnx"), "streaming-decoder")
    joiner(os.path.join(streaming, "joiner.onnx"), "streaming-joiner")
    tokens(os.path.join(streaming, "tokens.txt"))
    embedder(os.path.join(root, "embedder.onnx"))


if __name__ == "__main__":
    main()
