#!/usr/bin/env python3
"""The baseline of bench/encoder_bench.sh: the same BERT encoder in PyTorch, on
the weights and inputs that bench_encoder wrote into WORK_DIR, with the same
masked mean pooling and L2 normalisation. Prints texts/s per batch size and
thread count, and the largest difference to bench_encoder's outputs.

Usage: encoder_torch.py WORK_DIR [SECONDS_PER_FIGURE]
"""
import ctypes
import json
import math
import struct
import sys
import time

import numpy as np
import torch
import torch.nn.functional as F

SEQ, BATCH, HIDDEN, HEADS = 128, 32, 384, 12


def read_safetensors(path):
    with open(path, "rb") as f:
        blob = f.read()
    (n,) = struct.unpack("<Q", blob[:8])
    header = json.loads(blob[8 : 8 + n])
    data = memoryview(blob)[8 + n :]
    tensors = {}
    for name, info in header.items():
        if name == "__metadata__":
            continue
        begin, end = info["data_offsets"]
        array = np.frombuffer(data[begin:end], dtype=np.float32).reshape(info["shape"])
        tensors[name] = torch.from_numpy(array.copy())
    return tensors


def encoder(w, config, ids, mask):
    eps = config["layer_norm_eps"]
    batch, seq = ids.shape
    d = HIDDEN // HEADS
    positions = torch.arange(seq)
    x = (
        w["embeddings.word_embeddings.weight"][ids]
        + w["embeddings.token_type_embeddings.weight"][torch.zeros_like(ids)]
        + w["embeddings.position_embeddings.weight"][positions]
    )
    x = F.layer_norm(x, (HIDDEN,), w["embeddings.LayerNorm.weight"], w["embeddings.LayerNorm.bias"], eps)
    bias = (1.0 - mask[:, None, None, :].to(torch.float32)) * torch.finfo(torch.float32).min
    for layer in range(config["num_hidden_layers"]):
        p = f"encoder.layer.{layer}."

        def linear(name, v):
            return F.linear(v, w[p + name + ".weight"], w[p + name + ".bias"])

        def heads(v):
            return v.view(batch, seq, HEADS, d).transpose(1, 2)

        q = heads(linear("attention.self.query", x))
        k = heads(linear("attention.self.key", x))
        v = heads(linear("attention.self.value", x))
        scores = torch.matmul(q, k.transpose(-1, -2)) / math.sqrt(d) + bias
        context = torch.matmul(torch.softmax(scores, dim=-1), v)
        context = context.transpose(1, 2).reshape(batch, seq, HIDDEN)
        x = F.layer_norm(
            linear("attention.output.dense", context) + x,
            (HIDDEN,),
            w[p + "attention.output.LayerNorm.weight"],
            w[p + "attention.output.LayerNorm.bias"],
            eps,
        )
        inner = F.gelu(linear("intermediate.dense", x))
        x = F.layer_norm(
            linear("output.dense", inner) + x,
            (HIDDEN,),
            w[p + "output.LayerNorm.weight"],
            w[p + "output.LayerNorm.bias"],
            eps,
        )
    m = mask[:, :, None].to(torch.float32)
    pooled = (x * m).sum(1) / m.sum(1).clamp(min=1e-9)
    return pooled / pooled.norm(dim=1, keepdim=True).clamp(min=1e-9)


def blas_threads_setter():
    """OpenBLAS's own thread count: torch's set_num_threads does not reach the
    BLAS of a build that does not know it is OpenBLAS."""
    try:
        return ctypes.CDLL("libblas.so.3").openblas_set_num_threads
    except (OSError, AttributeError):
        return None


def main():
    work = sys.argv[1]
    seconds = float(sys.argv[2]) if len(sys.argv) > 2 else 5.0
    with open(f"{work}/config.json") as f:
        config = json.load(f)
    w = read_safetensors(f"{work}/model.safetensors")
    ids = torch.from_numpy(np.fromfile(f"{work}/ids.bin", dtype=np.int64).reshape(BATCH, SEQ))
    mask = torch.from_numpy(np.fromfile(f"{work}/mask.bin", dtype=np.int64).reshape(BATCH, SEQ))
    ours = np.fromfile(f"{work}/ours.bin", dtype=np.float32).reshape(BATCH, HIDDEN)
    set_blas_threads = blas_threads_setter()
    print(f"torch version={torch.__version__} blas={'openblas' if set_blas_threads else 'unknown'}")
    with torch.inference_mode():
        torch.set_num_threads(1)
        if set_blas_threads:
            set_blas_threads(1)
        reference = encoder(w, config, ids, mask).numpy()
        print(f"torch max_abs_diff_vs_ours={np.abs(reference - ours).max():.3g}")
        for threads in (1, 2):
            torch.set_num_threads(threads)
            if set_blas_threads:
                set_blas_threads(threads)
            for batch in (1, BATCH):
                encoder(w, config, ids[:batch], mask[:batch])  # warm-up
                texts, start = 0, time.perf_counter()
                while time.perf_counter() - start < seconds:
                    encoder(w, config, ids[:batch], mask[:batch])
                    texts += batch
                rate = texts / (time.perf_counter() - start)
                print(f"torch batch={batch} threads={threads} texts_per_s={rate:.2f}", flush=True)


if __name__ == "__main__":
    main()
