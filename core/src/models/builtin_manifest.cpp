#include "models/manifest.hpp"

namespace core::models::manifest {

// The pinned model manifest. Every digest is the SHA-256 of the bytes its
// sources serve; "TODO" marks a file not measured yet, never a guess.
const std::string_view BUILTIN_MANIFEST = R"json({
  "manifest_version": 1,
  "note": "Every model Quorvel may download and run. Each digest is the SHA-256 of the bytes the sources serve, read from the publishers' own pages; a file pinned TODO has not been measured and is never run or loaded as a library. Sources: one global address first, then those that serve mainland China best, where a byte-identical copy is known.",
  "default_recognizer": "sherpa-onnx-zipformer-zh-en",
  "models": [
    {
      "name": "sherpa-onnx-zipformer-zh-en",
      "version": "2023-11-22",
      "kind": "transducer",
      "files": [
        {
          "path": "encoder-epoch-34-avg-19.int8.onnx",
          "remote": "exp/encoder-epoch-34-avg-19.int8.onnx",
          "sha256": "28780a73b0fc5a05ec579ad4dbbc7d8fcd09fed5e6c431f84dcaab8f8170d9bf",
          "size": 69037476
        },
        {
          "path": "decoder-epoch-34-avg-19.onnx",
          "remote": "exp/decoder-epoch-34-avg-19.onnx",
          "sha256": "110dc19143f0731ce0f64513e524d7d8f729e37107e1392da790f66d6c936a0b",
          "size": 5165101
        },
        {
          "path": "joiner-epoch-34-avg-19.int8.onnx",
          "remote": "exp/joiner-epoch-34-avg-19.int8.onnx",
          "sha256": "498861ff0963ecbbff101a940ed533a715e5d68ee96431a3b092d0ca00c3ba38",
          "size": 1033479
        },
        {
          "path": "tokens.txt",
          "sha256": "2d5d6245197582cea396b23fa29d592705be31bac9a97bb74a8d1bca3ca6a0e0",
          "size": 25645,
          "remote": "data/lang_bbpe_2000/tokens.txt"
        }
      ],
      "sources": [
        {
          "region": "global",
          "url": "https://huggingface.co/zrjin/icefall-asr-zipformer-multi-zh-en-2023-11-22/resolve/f8603c37a3f7601b1563e911be81c507f88b702c"
        },
        {
          "region": "cn",
          "url": "https://hf-mirror.com/zrjin/icefall-asr-zipformer-multi-zh-en-2023-11-22/resolve/f8603c37a3f7601b1563e911be81c507f88b702c"
        }
      ],
      "note": "Offline zipformer transducer for Chinese and English (Apache-2.0), the files of the sherpa-onnx project's asr-models archive sherpa-onnx-zipformer-zh-en-2023-11-22.tar.bz2 fetched one by one from the model hub repository zrjin/icefall-asr-zipformer-multi-zh-en-2023-11-22 at a fixed revision, where they sit under exp/ and data/lang_bbpe_2000/; the cn source mirrors the same hub path byte for byte. It ships no bpe.model, so hotwords go without one.",
      "label": {
        "zh": "语音转文字模型",
        "en": "speech-to-text model"
      }
    },
    {
      "name": "sherpa-onnx-streaming-zipformer-bilingual-zh-en",
      "version": "2023-02-20",
      "files": [
        {
          "path": "encoder-epoch-99-avg-1.int8.onnx",
          "sha256": "8fa764187a261844f859d7143ebaa563af5d10adfece4c18a8f414c88cba2a9b",
          "size": 181895032
        },
        {
          "path": "decoder-epoch-99-avg-1.onnx",
          "sha256": "2e3b5ec371f8899ee6acd829fd753ba45772df57a91bdf37cde3136354e7db7d",
          "size": 13876452
        },
        {
          "path": "joiner-epoch-99-avg-1.int8.onnx",
          "sha256": "1ed689c5ed19dbaa725d9d191bb4822b5f4855a39e1ffd28cbc1f340d25b2ee0",
          "size": 3228404
        },
        {
          "path": "tokens.txt",
          "sha256": "a8e0e4ec53810e433789b54a5c0134a7eaa2ffca595a6334d54c00da858841d3",
          "size": 56317
        },
        {
          "path": "bpe.model",
          "sha256": "bcae393dbc5611be5ffa4c7ae0841558978a5a4f484008cb9dff3a2cc97ebe01",
          "size": 244836,
          "optional": true
        }
      ],
      "sources": [
        {
          "region": "global",
          "url": "https://huggingface.co/csukuangfj/sherpa-onnx-streaming-zipformer-bilingual-zh-en-2023-02-20/resolve/98590b7ed6443e77b714204da2757d75e1a642f4"
        },
        {
          "region": "cn",
          "url": "https://hf-mirror.com/csukuangfj/sherpa-onnx-streaming-zipformer-bilingual-zh-en-2023-02-20/resolve/98590b7ed6443e77b714204da2757d75e1a642f4"
        }
      ],
      "note": "Streaming zipformer transducer for Chinese and English, for live captions (Apache-2.0): the files the program loads of the sherpa-onnx project's asr-models archive sherpa-onnx-streaming-zipformer-bilingual-zh-en-2023-02-20.tar.bz2, which also carries a full-precision encoder, fetched one by one from the model hub repository of the same name at a fixed revision; the cn source mirrors the same hub path byte for byte.",
      "label": {
        "zh": "字幕预览模型",
        "en": "live caption model"
      }
    },
    {
      "name": "silero_vad",
      "version": "1",
      "files": [
        {
          "path": "silero_vad.onnx",
          "sha256": "9e2449e1087496d8d4caba907f23e0bd3f78d91fa552479bb9c23ac09cbb1fd6",
          "size": 643854
        }
      ],
      "sources": [
        {
          "region": "global",
          "url": "https://github.com/k2-fsa/sherpa-onnx/releases/download/asr-models"
        }
      ],
      "note": "Silero voice activity detector as the sherpa-onnx project's asr-models release serves it.",
      "label": {
        "zh": "人声检测模型",
        "en": "voice detection model"
      }
    },
    {
      "name": "3dspeaker_speech_campplus_sv_zh_en_16k-common_advanced",
      "version": "1",
      "files": [
        {
          "path": "3dspeaker_speech_campplus_sv_zh_en_16k-common_advanced.onnx",
          "sha256": "aa3cfc16963a10586a9393f5035d6d6b57e98d358b347f80c2a30bf4f00ceba2",
          "size": 28281164
        }
      ],
      "sources": [
        {
          "region": "global",
          "url": "https://huggingface.co/csukuangfj/speaker-embedding-models/resolve/0743f301363dec56491a490f6d6cbc9d67f9a3bf"
        },
        {
          "region": "global",
          "url": "https://github.com/k2-fsa/sherpa-onnx/releases/download/speaker-recongition-models"
        },
        {
          "region": "cn",
          "url": "https://hf-mirror.com/csukuangfj/speaker-embedding-models/resolve/0743f301363dec56491a490f6d6cbc9d67f9a3bf"
        }
      ],
      "note": "3D-Speaker CAM++ speaker embedding for Chinese and English at 16 kHz (Apache-2.0), from the model hub repository csukuangfj/speaker-embedding-models at a fixed revision, else the sherpa-onnx project's speaker-recongition-models release (so spelled upstream); the cn source mirrors the same hub path byte for byte.",
      "label": {
        "zh": "声纹模型",
        "en": "voiceprint model"
      }
    },
    {
      "name": "nemotron-3-diarization-onnx-quantized",
      "version": "2026-09-24",
      "files": [
        {
          "path": "onnx/model_quantized.onnx",
          "sha256": "fff7d18c7439c9fdc1c6c4dfec924cb42d3344264ca879780dfaf7ee886e6c1e",
          "size": 364375
        },
        {
          "path": "onnx/model_quantized.onnx_data",
          "sha256": "002d7483e1c865c35c82220fdb378f185ff213c6d35922b38ae421c8ec72c338",
          "size": 120479872
        }
      ],
      "sources": [
        {
          "region": "global",
          "url": "https://huggingface.co/onnx-community/Nemotron-3-Diarization-ONNX/resolve/353b6f8ad2cac3580e982d7fbdf0a010786b0406"
        },
        {
          "region": "cn",
          "url": "https://hf-mirror.com/onnx-community/Nemotron-3-Diarization-ONNX/resolve/353b6f8ad2cac3580e982d7fbdf0a010786b0406"
        }
      ],
      "note": "Streaming Sortformer speaker diarization with eight speaker slots, quantized ONNX, from the model hub repository onnx-community/Nemotron-3-Diarization-ONNX at a fixed revision (OpenMDW-1.1). The graph loads its weights from the .onnx_data file beside it, so both keep their names in one folder; the cn source mirrors the same hub path byte for byte.",
      "label": {
        "zh": "说话人分辨模型",
        "en": "speaker separation model"
      }
    },
    {
      "name": "gemma-3-4b-it-GGUF",
      "version": "1",
      "kind": "llm",
      "files": [
        {
          "path": "gemma-3-4b-it-Q4_0.gguf",
          "sha256": "a3aa2db653fc95923d76e5d9039861d56f10dfb3c906afe6bcf8f72340ef2cbf",
          "size": 2370065536
        }
      ],
      "sources": [
        {
          "region": "global",
          "url": "https://huggingface.co/unsloth/gemma-3-4b-it-GGUF/resolve/main"
        },
        {
          "region": "cn",
          "url": "https://hf-mirror.com/unsloth/gemma-3-4b-it-GGUF/resolve/main"
        }
      ],
      "note": "Gemma 3 4B instruction-tuned, Q4_0 GGUF, from an ungated public copy on the model hub (Gemma terms of use); the cn source mirrors the same hub path byte for byte.",
      "label": {
        "zh": "本地模型",
        "en": "local model"
      }
    },
    {
      "name": "llama",
      "version": "b11574",
      "platform": "macos-aarch64",
      "files": [
        {
          "path": "LICENSE",
          "sha256": "TODO",
          "size": 1078
        },
        {
          "path": "libggml-base.0.26.0.dylib",
          "sha256": "TODO",
          "size": 751240
        },
        {
          "path": "libggml-base.0.dylib",
          "sha256": "TODO",
          "size": 751240
        },
        {
          "path": "libggml-blas.0.26.0.dylib",
          "sha256": "TODO",
          "size": 58776
        },
        {
          "path": "libggml-blas.0.dylib",
          "sha256": "TODO",
          "size": 58776
        },
        {
          "path": "libggml-cpu.0.26.0.dylib",
          "sha256": "TODO",
          "size": 957408
        },
        {
          "path": "libggml-cpu.0.dylib",
          "sha256": "TODO",
          "size": 957408
        },
        {
          "path": "libggml-metal.0.26.0.dylib",
          "sha256": "TODO",
          "size": 5554552
        },
        {
          "path": "libggml-metal.0.dylib",
          "sha256": "TODO",
          "size": 5554552
        },
        {
          "path": "libggml-rpc.0.26.0.dylib",
          "sha256": "TODO",
          "size": 242000
        },
        {
          "path": "libggml-rpc.0.dylib",
          "sha256": "TODO",
          "size": 242000
        },
        {
          "path": "libggml.0.26.0.dylib",
          "sha256": "TODO",
          "size": 60016
        },
        {
          "path": "libggml.0.dylib",
          "sha256": "TODO",
          "size": 60016
        },
        {
          "path": "libllama-common.0.6.0.dylib",
          "sha256": "TODO",
          "size": 7764216
        },
        {
          "path": "libllama-common.0.dylib",
          "sha256": "TODO",
          "size": 7764216
        },
        {
          "path": "libllama-server-impl.dylib",
          "sha256": "TODO",
          "size": 9233976
        },
        {
          "path": "libllama.0.6.0.dylib",
          "sha256": "TODO",
          "size": 3385072
        },
        {
          "path": "libllama.0.dylib",
          "sha256": "TODO",
          "size": 3385072
        },
        {
          "path": "libmtmd.0.6.0.dylib",
          "sha256": "TODO",
          "size": 1418800
        },
        {
          "path": "libmtmd.0.dylib",
          "sha256": "TODO",
          "size": 1418800
        },
        {
          "path": "llama-server",
          "sha256": "TODO",
          "size": 49984
        }
      ],
      "sources": [
        {
          "region": "global",
          "url": "https://github.com/ggml-org/llama.cpp/releases/download/b11574"
        }
      ],
      "archive": "llama-b11574-bin-macos-arm64.tar.gz",
      "archive_size": 12112154,
      "note": "llama.cpp's server with the libraries it loads and its licence, from the project's release b11574 (MIT). The files inside the archive have not been measured: they stay pinned TODO, and a file without a measured digest is never run.",
      "label": {
        "zh": "运行本地模型的程序",
        "en": "program that runs the local model"
      }
    },
    {
      "name": "llama",
      "version": "b11574",
      "platform": "macos-x86_64",
      "files": [
        {
          "path": "LICENSE",
          "sha256": "TODO",
          "size": 1078
        },
        {
          "path": "libggml-base.0.26.0.dylib",
          "sha256": "TODO",
          "size": 735264
        },
        {
          "path": "libggml-base.0.dylib",
          "sha256": "TODO",
          "size": 735264
        },
        {
          "path": "libggml-blas.0.26.0.dylib",
          "sha256": "TODO",
          "size": 33688
        },
        {
          "path": "libggml-blas.0.dylib",
          "sha256": "TODO",
          "size": 33688
        },
        {
          "path": "libggml-cpu.0.26.0.dylib",
          "sha256": "TODO",
          "size": 1555824
        },
        {
          "path": "libggml-cpu.0.dylib",
          "sha256": "TODO",
          "size": 1555824
        },
        {
          "path": "libggml-rpc.0.26.0.dylib",
          "sha256": "TODO",
          "size": 211104
        },
        {
          "path": "libggml-rpc.0.dylib",
          "sha256": "TODO",
          "size": 211104
        },
        {
          "path": "libggml.0.26.0.dylib",
          "sha256": "TODO",
          "size": 43216
        },
        {
          "path": "libggml.0.dylib",
          "sha256": "TODO",
          "size": 43216
        },
        {
          "path": "libllama-common.0.6.0.dylib",
          "sha256": "TODO",
          "size": 8245072
        },
        {
          "path": "libllama-common.0.dylib",
          "sha256": "TODO",
          "size": 8245072
        },
        {
          "path": "libllama-server-impl.dylib",
          "sha256": "TODO",
          "size": 9592384
        },
        {
          "path": "libllama.0.6.0.dylib",
          "sha256": "TODO",
          "size": 3680016
        },
        {
          "path": "libllama.0.dylib",
          "sha256": "TODO",
          "size": 3680016
        },
        {
          "path": "libmtmd.0.6.0.dylib",
          "sha256": "TODO",
          "size": 1523136
        },
        {
          "path": "libmtmd.0.dylib",
          "sha256": "TODO",
          "size": 1523136
        },
        {
          "path": "llama-server",
          "sha256": "TODO",
          "size": 20760
        }
      ],
      "sources": [
        {
          "region": "global",
          "url": "https://github.com/ggml-org/llama.cpp/releases/download/b11574"
        }
      ],
      "archive": "llama-b11574-bin-macos-x64.tar.gz",
      "archive_size": 11607610,
      "note": "llama.cpp's server with the libraries it loads and its licence, from the project's release b11574 (MIT). The files inside the archive have not been measured: they stay pinned TODO, and a file without a measured digest is never run.",
      "label": {
        "zh": "运行本地模型的程序",
        "en": "program that runs the local model"
      }
    }
  ]
}
)json";

}  // namespace core::models::manifest
