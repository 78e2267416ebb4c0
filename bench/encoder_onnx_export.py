#!/usr/bin/env python3
"""Exports the PyTorch encoder of bench/encoder_torch.py (on the weights that
bench_encoder wrote into WORK_DIR) to WORK_DIR/model.onnx with
torch.onnx.export, opset 14, masked mean pooling and L2 normalisation in the
graph and the batch size left open. Writes PyTorch's outputs on the 32 inputs
to WORK_DIR/torch.bin (float32, 32 × 384), for the check of ONNX Runtime's.

Usage: encoder_onnx_export.py WORK_DIR
"""
import json
import os
import sys

import numpy as np
import torch

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from encoder_torch import BATCH, SEQ, encoder, read_safetensors  # noqa: E402


class Encoder(torch.nn.Module):
    def __init__(self, weights, config):
        super().__init__()
        self.weights, self.config = weights, config

    def forward(self, ids, mask):
        return encoder(self.weights, self.config, ids, mask)


def main():
    work = sys.argv[1]
    with open(f"{work}/config.json") as f:
        config = json.load(f)
    module = Encoder(read_safetensors(f"{work}/model.safetensors"), config).eval()
    ids = torch.from_numpy(np.fromfile(f"{work}/ids.bin", dtype=np.int64).reshape(BATCH, SEQ))
    mask = torch.from_numpy(np.fromfile(f"{work}/mask.bin", dtype=np.int64).reshape(BATCH, SEQ))
    torch.set_num_threads(1)
    with torch.inference_mode():
        module(ids, mask).numpy().astype(np.float32).tofile(f"{work}/torch.bin")
    with torch.no_grad():
        torch.onnx.export(
            module,
            (ids, mask),
            f"{work}/model.onnx",
            opset_version=14,
            input_names=["input_ids", "attention_mask"],
            output_names=["embedding"],
            dynamic_axes={"input_ids": {0: "batch"}, "attention_mask": {0: "batch"},
                          "embedding": {0: "batch"}},
        )
    print(f"onnx exported={work}/model.onnx bytes={os.path.getsize(f'{work}/model.onnx')}")


if __name__ == "__main__":
    main()
