#!/usr/bin/python3
"""Installs the tiny generated speech models where the program looks for its
models, each file padded to the length the built-in manifest pins, so that the
program's own model lookup resolves them.

What each file loads as does not change: an ONNX file gets one trailing
length-delimited field of a number no ONNX message uses (protobuf readers
skip unknown fields), written as a hole where the file system allows; a
tokens file gets trailing newlines. The recogniser and the caption model are
make_models' offline and streaming transducers. The voice detector is generated too: it
has silero's inputs and outputs, and its speech probability follows the
window's energy.

It never writes into a model's folder that already holds one of its files:
a real model stays as it is.

usage: install_models.py MODELS_FOLDER [--mark-verified]

--mark-verified records the installed files in the verified-models cache
beside the models folder (by length and modification time), as the program
does for a file whose digest it checked; only for test and demo folders.
"""
import json
import os
import re
import sys
import tempfile

import numpy as np
import onnx
from onnx import TensorProto, helper

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import make_diarizer_models  # noqa: E402
import make_models  # noqa: E402

MANIFEST_SOURCE = os.path.join(HERE, "..", "..", "src", "models", "builtin_manifest.cpp")
VAD_ID = "silero_vad"
SPEAKER_ID = "3dspeaker_speech_campplus_sv_zh_en_16k-common_advanced"
DIARIZER_ID = "nemotron-3-diarization-onnx-quantized"
CAPTION_ID = "sherpa-onnx-streaming-zipformer-bilingual-zh-en"
# A field number no ONNX message defines.
PAD_FIELD = 4242


def manifest():
    with open(MANIFEST_SOURCE, encoding="utf-8") as f:
        text = f.read()
    found = re.search(r'R"json\((.*)\)json"', text, re.S)
    if not found:
        sys.exit("install_models: the built-in manifest was not found in " + MANIFEST_SOURCE)
    return json.loads(found.group(1))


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


def vad(path):
    # silero v4's interface: input [1, N], sr, h and c [2, 1, 64]; output [1, 1],
    # hn and cn. Probability: a steep logistic of the window's log energy, even
    # at an RMS of 0.01.
    nodes = [
        helper.make_node("Mul", ["input", "input"], ["sq"]),
        helper.make_node("ReduceMean", ["sq"], ["energy"], axes=[1], keepdims=1),
        helper.make_node("Add", ["energy", "eps"], ["e"]),
        helper.make_node("Log", ["e"], ["loge"]),
        helper.make_node("Sub", ["loge", "floor"], ["above"]),
        helper.make_node("Mul", ["above", "steep"], ["z"]),
        helper.make_node("Sigmoid", ["z"], ["output"]),
        helper.make_node("Identity", ["h"], ["hn"]),
        helper.make_node("Identity", ["c"], ["cn"]),
    ]
    init = [make_models.const("eps", np.array(1e-10, np.float32)),
            make_models.const("floor", np.array(np.log(1e-4), np.float32)),
            make_models.const("steep", np.array(2.0, np.float32))]
    graph = helper.make_graph(
        nodes, "vad",
        [make_models.tensor("input", TensorProto.FLOAT, [1, "N"]), make_models.tensor("sr", TensorProto.INT64, [1]),
         make_models.tensor("h", TensorProto.FLOAT, [2, 1, 64]), make_models.tensor("c", TensorProto.FLOAT, [2, 1, 64])],
        [make_models.tensor("output", TensorProto.FLOAT, [1, 1]),
         make_models.tensor("hn", TensorProto.FLOAT, [2, 1, 64]), make_models.tensor("cn", TensorProto.FLOAT, [2, 1, 64])],
        init)
    model = helper.make_model(graph, opset_imports=make_models.OPSET, producer_name="quorvel-tests")
    model.ir_version = 8
    onnx.checker.check_model(model)
    onnx.save(model, path)


def diarizer(path):
    m = make_diarizer_models
    metadata = {"learnable_sil_emb": ",".join(f"{v:.6f}" for v in m.SILENCE), "chunk_len": 120, "fifo_len": 16,
                "spkcache_len": 96, "right_context": 8, "spkcache_update_period": 64}
    m.preds_model(path, meta=metadata)


def padded_onnx(source, target, size):
    with open(source, "rb") as f:
        body = f.read()
    tag = varint(PAD_FIELD << 3 | 2)
    # The payload's length and its own varint's length depend on each other.
    for width in range(1, 11):
        payload = size - len(body) - len(tag) - width
        if payload >= 0 and len(varint(payload)) == width:
            break
    else:
        sys.exit(f"install_models: {source} ({len(body)} bytes) does not fit in {size} bytes")
    with open(target, "wb") as f:
        f.write(body + tag + varint(payload))
        f.truncate(size)  # the zero payload, a hole where it can be


def padded_text(source, target, size):
    with open(source, "rb") as f:
        body = f.read()
    if len(body) > size:
        sys.exit(f"install_models: {source} ({len(body)} bytes) does not fit in {size} bytes")
    with open(target, "wb") as f:
        f.write(body + b"\n" * (size - len(body)))


def placeholder(target, size):
    # A file nothing reads (the diarizer's external weights, unused by the tiny one).
    with open(target, "wb") as f:
        f.truncate(size)


def main():
    args = [a for a in sys.argv[1:] if not a.startswith("--")]
    if len(args) != 1:
        sys.exit(__doc__)
    mark = "--mark-verified" in sys.argv[1:]
    models_dir = os.path.abspath(args[0])
    doc = manifest()
    entries = {e["name"]: e for e in doc["models"]}
    recognizer = entries[doc["default_recognizer"]]

    with tempfile.TemporaryDirectory() as tmp:
        made = {}
        for name, write in [("encoder", make_models.offline_encoder),
                            ("decoder", lambda p: make_models.decoder(p, "offline-decoder")),
                            ("joiner", lambda p: make_models.joiner(p, "offline-joiner")),
                            ("tokens", make_models.tokens), ("embedder", make_models.embedder),
                            ("vad", vad), ("diarizer", diarizer),
                            ("streaming-encoder", make_models.streaming_encoder),
                            ("streaming-decoder", lambda p: make_models.decoder(p, "streaming-decoder")),
                            ("streaming-joiner", lambda p: make_models.joiner(p, "streaming-joiner"))]:
            made[name] = os.path.join(tmp, name)
            write(made[name])

        def transducer_file(path, prefix):
            for word in ("encoder", "decoder", "joiner"):
                if word in path and path.endswith(".onnx"):
                    return made[prefix + word]
            if path.endswith("tokens.txt"):
                return made["tokens"]
            return None  # optional files (a bpe.model) are left out

        def source_of(entry, path):
            if entry is recognizer:
                return transducer_file(path, "")
            if entry["name"] == CAPTION_ID:
                return transducer_file(path, "streaming-")
            if entry["name"] == VAD_ID:
                return made["vad"]
            if entry["name"] == SPEAKER_ID:
                return made["embedder"]
            if entry["name"] == DIARIZER_ID:
                return made["diarizer"] if path.endswith(".onnx") else ""
            return None

        installed = []
        for entry in (recognizer, entries[VAD_ID], entries[SPEAKER_ID], entries[DIARIZER_ID], entries[CAPTION_ID]):
            folder = os.path.join(models_dir, entry["name"] + "-" + entry["version"])
            there = [f["path"] for f in entry["files"] if os.path.lexists(os.path.join(folder, f["path"]))]
            if there:
                # Part of a model is there: no generated file joins it.
                print(f"install_models: {folder} already holds {there[0]}; left as it is", file=sys.stderr)
                continue
            for file in entry["files"]:
                source = source_of(entry, file["path"])
                if source is None:
                    continue
                target = os.path.join(folder, file["path"])
                os.makedirs(os.path.dirname(target), exist_ok=True)
                if source == "":
                    placeholder(target, file["size"])
                elif target.endswith(".onnx"):
                    padded_onnx(source, target, file["size"])
                else:
                    padded_text(source, target, file["size"])
                installed.append((entry["name"] + "-" + entry["version"] + "/" + file["path"], target))

    if mark and installed:
        parent = os.path.dirname(models_dir) or models_dir
        cache_path = os.path.join(parent, "models-verified.json")
        try:
            with open(cache_path, encoding="utf-8") as f:
                cache = json.load(f)
        except (OSError, ValueError):
            cache = {}
        for key, target in installed:
            st = os.stat(target)
            cache[key] = {"size": st.st_size, "mtime_ms": st.st_mtime_ns // 1_000_000}
        with open(cache_path + ".tmp", "w", encoding="utf-8") as f:
            json.dump(dict(sorted(cache.items())), f, indent=2)
        os.replace(cache_path + ".tmp", cache_path)


if __name__ == "__main__":
    main()
