// The ONNX Runtime column of bench/encoder_bench.sh: WORK_DIR/model.onnx
// (from bench/encoder_onnx_export.py) on the inputs that bench_encoder wrote,
// with the CPU provider, full graph optimisation, one inter-op thread and
// 1 or 2 intra-op threads.
//
//   node encoder_ort.js ORT_DIR WORK_DIR check      writes ort.bin (32 × 384 float32)
//   node encoder_ort.js ORT_DIR WORK_DIR SECONDS    prints ort batch=B threads=T texts_per_s=R
//
// ORT_DIR holds node_modules/onnxruntime-node.
'use strict';
const fs = require('fs');
const path = require('path');

const [ortDir, work, mode] = process.argv.slice(2);
const ort = require(path.join(ortDir, 'node_modules', 'onnxruntime-node'));
const SEQ = 128, BATCH = 32;

function readInt64(file) {
  const bytes = fs.readFileSync(path.join(work, file));
  return new BigInt64Array(bytes.buffer, bytes.byteOffset, bytes.length / 8);
}

const ids = readInt64('ids.bin');
const mask = readInt64('mask.bin');

function feeds(batch) {
  const n = batch * SEQ;
  return {
    input_ids: new ort.Tensor('int64', ids.slice(0, n), [batch, SEQ]),
    attention_mask: new ort.Tensor('int64', mask.slice(0, n), [batch, SEQ]),
  };
}

function session(threads) {
  return ort.InferenceSession.create(path.join(work, 'model.onnx'), {
    executionProviders: ['cpu'],
    graphOptimizationLevel: 'all',
    executionMode: 'sequential',
    interOpNumThreads: 1,
    intraOpNumThreads: threads,
  });
}

async function main() {
  if (mode === 'check') {
    const s = await session(1);
    const out = await s.run(feeds(BATCH));
    const values = out.embedding.data;
    fs.writeFileSync(path.join(work, 'ort.bin'),
                     Buffer.from(values.buffer, values.byteOffset, values.byteLength));
    console.log(`ort version=${require(path.join(ortDir, 'node_modules', 'onnxruntime-node', 'package.json')).version}`);
    return;
  }
  const seconds = Number(mode);
  for (const threads of [1, 2]) {
    const s = await session(threads);
    for (const batch of [1, BATCH]) {
      const input = feeds(batch);
      await s.run(input);  // warm-up
      let texts = 0;
      const start = process.hrtime.bigint();
      let elapsed = 0;
      while (elapsed < seconds) {
        await s.run(input);
        texts += batch;
        elapsed = Number(process.hrtime.bigint() - start) / 1e9;
      }
      console.log(`ort batch=${batch} threads=${threads} texts_per_s=${(texts / elapsed).toFixed(2)}`);
    }
    await s.release();
  }
}

main().catch((e) => {
  console.error(`encoder_ort: ${e.message}`);
  process.exit(1);
});
