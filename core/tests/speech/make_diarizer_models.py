#!/usr/bin/python3
"""Writes tiny diarizer models for the tests and benchmarks.

They have the inputs and outputs of a streaming Sortformer export in both
output forms ("preds": preds_diar, preds_hires and chunk_pre_encode_embs;
"logits": logits, chunk_embeds and silence_embeds), with dynamic or fixed
lengths, with or without metadata; a few are broken on purpose. Each chunk
frame (8 feature frames) becomes a 512-wide embedding; cache, FIFO and chunk
frames give 8 probabilities per 80 ms frame, and the chunk's feature frames
8 per 10 ms.

Slot 0 speaks where the signal does: its score follows the log of the mean
mel energy, so that it is above one half from the level of noise at an RMS of
about 0.002 up and near zero in digital silence; the other slots never speak.
The first value of each embedding carries that loudness, so that frames in
the cache and the FIFO keep theirs; the other values are random. Weights come
from a fixed seed, so every build writes the same files.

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
W_EMBED = (R.standard_normal((MELS, DIM - 1)) * 0.02).astype(np.float32)
SILENCE = (R.standard_normal(DIM) * 0.1).astype(np.float32)
SILENCE[0] = -1.0  # as quiet as an embedding gets
# Loudness: the log of the mean mel energy (digital silence is about -16.6,
# espeak-ng's speech -3 to -10), as a score of 2 per unit above the floor.
FLOOR = -11.0
STEEP = 2.0
# An embedding's first value is tanh(loudness score / SQUASH); the speaker
# scores of cache, FIFO and chunk frames take it back to about that score.
SQUASH = 8.0
QUIET = -30.0  # the score of a slot that never speaks
W_SCORE = np.zeros((DIM, SPEAKERS), np.float32)
W_SCORE[0, 0] = SQUASH
OFFSET = np.full(SPEAKERS, QUIET, np.float32)
OFFSET[0] = 0.0
ONE_HOT = np.zeros(SPEAKERS, np.float32)
ONE_HOT[0] = 1.0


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
    return [const("w_embed", W_EMBED), const("w_score", W_SCORE), const("offset", OFFSET),
            const("one_hot", ONE_HOT), const("floor", np.array(FLOOR, np.float32)),
            const("steep", np.array(STEEP, np.float32)), const("squash", np.array(1.0 / SQUASH, np.float32)),
            const("frame_shape", np.array([1, -1, 8, MELS], np.int64)),
            const("hires_expand", np.array([1, 1, 8, 1], np.int64)),
            const("hires_shape", np.array([1, -1, SPEAKERS], np.int64)),
            const("axis2", np.array([2], np.int64))]


def loudness_nodes(energy, score):
    # The score of a mel energy's log against the floor.
    return [
        helper.make_node("Log", [energy], [score + "_log"]),
        helper.make_node("Sub", [score + "_log", "floor"], [score + "_above"]),
        helper.make_node("Mul", [score + "_above", "steep"], [score]),
    ]


def embed_nodes(features, embs):
    nodes = [
        helper.make_node("Reshape", [features, "frame_shape"], ["framed"]),
        helper.make_node("ReduceMean", ["framed"], ["pooled"], axes=[2], keepdims=0),
        helper.make_node("MatMul", ["pooled", "w_embed"], ["embed_lin"]),
        helper.make_node("Tanh", ["embed_lin"], ["embed_rest"]),
        helper.make_node("Exp", ["framed"], ["framed_energy"]),
        helper.make_node("ReduceMean", ["framed_energy"], ["frame_energy"], axes=[2, 3], keepdims=0),
        helper.make_node("Unsqueeze", ["frame_energy", "axis2"], ["frame_energy_u"]),
    ]
    nodes += loudness_nodes("frame_energy_u", "frame_loud")
    nodes += [
        helper.make_node("Mul", ["frame_loud", "squash"], ["frame_loud_s"]),
        helper.make_node("Tanh", ["frame_loud_s"], ["embed_first"]),
        helper.make_node("Concat", ["embed_first", "embed_rest"], [embs], axis=2),
    ]
    return nodes


def score_nodes(embeds, scores):
    return [
        helper.make_node("MatMul", [embeds, "w_score"], [scores + "_lin"]),
        helper.make_node("Add", [scores + "_lin", "offset"], [scores]),
    ]


def hires_nodes(frames, features, hires):
    # The 80 ms scores of the cache and the FIFO repeated for each 10 ms,
    # then the chunk's own per feature frame.
    nodes = [
        helper.make_node("Unsqueeze", [frames, "axis2"], [frames + "_u"]),
        helper.make_node("Expand", [frames + "_u", "hires_expand"], [frames + "_e"]),
        helper.make_node("Reshape", [frames + "_e", "hires_shape"], [frames + "_10"]),
        helper.make_node("Exp", [features], ["feature_energy_all"]),
        helper.make_node("ReduceMean", ["feature_energy_all"], ["feature_energy"], axes=[2], keepdims=1),
    ]
    nodes += loudness_nodes("feature_energy", "feature_loud")
    nodes += [
        helper.make_node("Mul", ["feature_loud", "one_hot"], ["feature_lin"]),
        helper.make_node("Add", ["feature_lin", "offset"], ["feature_scores"]),
        helper.make_node("Concat", [frames + "_10", "feature_scores"], [hires], axis=1),
    ]
    return nodes


def preds_model(path, fixed=None, meta=None, flat_preds=False):
    t, s, f = fixed if fixed else ("T", "S", "F")
    inputs = [tensor("chunk", TensorProto.FLOAT, [1, t, MELS]), tensor("chunk_lengths", TensorProto.INT64, [1]),
              tensor("spkcache", TensorProto.FLOAT, [1, s, DIM]), tensor("spkcache_lengths", TensorProto.INT64, [1]),
              tensor("fifo", TensorProto.FLOAT, [1, f, DIM]), tensor("fifo_lengths", TensorProto.INT64, [1])]
    nodes = embed_nodes("chunk", "chunk_pre_encode_embs")
    nodes += [helper.make_node("Concat", ["spkcache", "fifo"], ["cached"], axis=1)]
    nodes += score_nodes("cached", "cached_scores")
    nodes += score_nodes("chunk_pre_encode_embs", "chunk_scores")
    nodes += [
        helper.make_node("Concat", ["cached_scores", "chunk_scores"], ["scores"], axis=1),
        helper.make_node("Sigmoid", ["scores"], ["probs"]),
    ]
    nodes += hires_nodes("cached_scores", "chunk", "hires_scores")
    nodes += [helper.make_node("Sigmoid", ["hires_scores"], ["preds_hires"])]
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
    nodes += score_nodes("cached_embeds", "cached_scores")
    nodes += hires_nodes("cached_scores", "input_features", "logits_f")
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


def metadata():
    return {"learnable_sil_emb": ",".join(f"{v:.6f}" for v in SILENCE), "chunk_len": 120, "fifo_len": 16,
            "spkcache_len": 96, "right_context": 8, "spkcache_update_period": 64}


def main():
    root = sys.argv[1]
    os.makedirs(root, exist_ok=True)
    preds_model(os.path.join(root, "preds_fixed.onnx"), fixed=(3040, 264, 40))
    preds_model(os.path.join(root, "preds_flat.onnx"), flat_preds=True)
    logits_model(os.path.join(root, "logits.onnx"))
    logits_model(os.path.join(root, "logits_with_metadata.onnx"), meta=metadata())
    logits_model(os.path.join(root, "logits_bad_logits.onnx"), bad="logits")
    logits_model(os.path.join(root, "logits_bad_silence.onnx"), bad="silence_embeds")
    # Last: the build waits for this one.
    preds_model(os.path.join(root, "preds.onnx"), meta=metadata())


if __name__ == "__main__":
    main()
