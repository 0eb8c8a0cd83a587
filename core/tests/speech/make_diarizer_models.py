#!/usr/bin/python3
"""Writes tiny random-weight diarizer models for the tests and benchmarks.

They have the inputs and outputs of a streaming Sortformer export in both
output forms ("preds": preds_diar, preds_hires and chunk_pre_encode_embs;
"logits": logits, chunk_embeds and silence_embeds), with dynamic or fixed
lengths, with or without metadata; a few are broken on purpose. Each chunk
frame (8 feature frames) becomes a 512-wide embedding; cache, FIFO and chunk
frames together give 8 probabilities per 80 ms frame, repeated for each 10 ms.
Weights come from a fixed seed, so every build writes the same files.

usage: make_diarizer_models.py OUTPUT_FOLDER
"""
import os
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

OPSET = [helper.make_opsetid("", 13)]
MELS = 128
DIM = 512
SPEAKERS = 8
R = np.random.default_rng(20261215)
W_EMBED = (R.standard_normal((MELS, DIM)) * 0.02).astype(np.float32)
W_SPEAKER = (R.standard_normal((DIM, SPEAKERS)) * 0.4).astype(np.float32)
SILENCE = (R.standard_normal(DIM) * 0.1).astype(np.float32)


def const(name, array):
    return numpy_helper.from_array(np.asarray(array), name)


def tensor(name, elem, shape):
    return helper.make_tensor_value_info(name, elem, shape)


def save(nodes, inputs, outputs, init, path, meta):
    graph = helper.make_graph(nodes, "diarizer", inputs, outputs, init)
    model = helper.make_model(graph, opset_imports=OPSET, producer_name="quorvel-tests")
    model.ir_version = 8
    for k, v in meta.items():
        entry = model.metadata_props.add()
        entry.key, entry.value = k, str(v)
    onnx.checker.check_model(model)
    onnx.save(model, path)


def shared_init():
    return [const("w_embed", W_EMBED), const("w_speaker", W_SPEAKER),
            const("frame_shape", np.array([1, -1, 8, MELS], np.int64)),
            const("hires_expand", np.array([1, 1, 8, 1], np.int64)),
            const("hires_shape", np.array([1, -1, SPEAKERS], np.int64)),
            const("axis2", np.array([2], np.int64))]


def embed_nodes(features, embs):
    return [
        helper.make_node("Reshape", [features, "frame_shape"], ["framed"]),
        helper.make_node("ReduceMean", ["framed"], ["pooled"], axes=[2], keepdims=0),
        helper.make_node("MatMul", ["pooled", "w_embed"], ["embed_lin"]),
        helper.make_node("Tanh", ["embed_lin"], [embs]),
    ]


def hires_nodes(frames, hires):
    return [
        helper.make_node("Unsqueeze", [frames, "axis2"], [frames + "_u"]),
        helper.make_node("Expand", [frames + "_u", "hires_expand"], [frames + "_e"]),
        helper.make_node("Reshape", [frames + "_e", "hires_shape"], [hires]),
    ]


def preds_model(path, fixed=None, meta=None, flat_preds=False):
    t, s, f = fixed if fixed else ("T", "S", "F")
    inputs = [tensor("chunk", TensorProto.FLOAT, [1, t, MELS]), tensor("chunk_lengths", TensorProto.INT64, [1]),
              tensor("spkcache", TensorProto.FLOAT, [1, s, DIM]), tensor("spkcache_lengths", TensorProto.INT64, [1]),
              tensor("fifo", TensorProto.FLOAT, [1, f, DIM]), tensor("fifo_lengths", TensorProto.INT64, [1])]
    nodes = embed_nodes("chunk", "chunk_pre_encode_embs")
    nodes += [
        helper.make_node("Concat", ["spkcache", "fifo", "chunk_pre_encode_embs"], ["all"], axis=1),
        helper.make_node("MatMul", ["all", "w_speaker"], ["scores"]),
        helper.make_node("Sigmoid", ["scores"], ["probs"]),
    ]
    nodes += hires_nodes("probs", "preds_hires")
    init = shared_init()
    if flat_preds:  # broken: two dimensions
        nodes.append(helper.make_node("Reshape", ["probs", "flat_shape"], ["preds_diar"]))
        init.append(const("flat_shape", np.array([-1, SPEAKERS], np.int64)))
        diar = tensor("preds_diar", TensorProto.FLOAT, ["N", SPEAKERS])
    else:
        nodes.append(helper.make_node("Identity", ["probs"], ["preds_diar"]))
        diar = tensor("preds_diar", TensorProto.FLOAT, [1, "N", SPEAKERS])
    outputs = [diar, tensor("preds_hires", TensorProto.FLOAT, [1, "N8", SPEAKERS]),
               tensor("chunk_pre_encode_embs", TensorProto.FLOAT, [1, "C", DIM])]
    save(nodes, inputs, outputs, init, path, meta or {})


def logits_model(path, meta=None, bad=None):
    inputs = [tensor("input_features", TensorProto.FLOAT, [1, "T", MELS]),
              tensor("cached_embeds", TensorProto.FLOAT, [1, "SF", DIM]),
              tensor("attention_mask", TensorProto.INT64, [1, "L"])]
    nodes = embed_nodes("input_features", "chunk_embeds")
    nodes += [
        helper.make_node("Concat", ["cached_embeds", "chunk_embeds"], ["all"], axis=1),
        helper.make_node("MatMul", ["all", "w_speaker"], ["frame_logits"]),
    ]
    nodes += hires_nodes("frame_logits", "logits_f")
    init = shared_init() + [const("silence", SILENCE)]
    outs = {"logits": "logits_f", "silence_embeds": "silence"}
    outputs = [tensor("chunk_embeds", TensorProto.FLOAT, [1, "C", DIM])]
    for name, source in outs.items():
        if bad == name:  # broken: integers where floats belong
            nodes.append(helper.make_node("Cast", [source], [name], to=TensorProto.INT64))
            elem = TensorProto.INT64
        else:
            nodes.append(helper.make_node("Identity", [source], [name]))
            elem = TensorProto.FLOAT
        outputs.append(tensor(name, elem, [1, "M", SPEAKERS] if name == "logits" else [DIM]))
    save(nodes, inputs, outputs, init, path, meta or {})


def main():
    root = sys.argv[1]
    os.makedirs(root, exist_ok=True)
    metadata = {"learnable_sil_emb": ",".join(f"{v:.6f}" for v in SILENCE), "chunk_len": 120, "fifo_len": 16,
                "spkcache_len": 96, "right_context": 8, "spkcache_update_period": 64}
    preds_model(os.path.join(root, "preds_fixed.onnx"), fixed=(3040, 264, 40))
    preds_model(os.path.join(root, "preds_flat.onnx"), flat_preds=True)
    logits_model(os.path.join(root, "logits.onnx"))
    logits_model(os.path.join(root, "logits_with_metadata.onnx"), meta=metadata)
    logits_model(os.path.join(root, "logits_bad_logits.onnx"), bad="logits")
    logits_model(os.path.join(root, "logits_bad_silence.onnx"), bad="silence_embeds")
    # Last: the build waits for this one.
    preds_model(os.path.join(root, "preds.onnx"), meta=metadata)


if __name__ == "__main__":
    main()
