// Reference answers for the tokenizer tests: encodes and decodes every text of a JSON array
// with the `tokenizers` package and prints one JSON object per text, as a JSON array.
//
//   node encode.js <assets-folder> <tokenizer.json> <texts.json>
//   node encode.js <assets-folder> --many <texts.json> <tokenizer.json>...   (one array per file)
//
// With "--time <text-file> <repeats>" instead of a texts file it prints the encode throughput
// of that file (MB/s) so a benchmark can compare against it in the same run.
'use strict';
const fs = require('fs');
const path = require('path');

async function answers(tokenizer, texts) {
  const out = [];
  for (const text of texts) {
    const withSpecial = (await tokenizer.encode(text, null, { addSpecialTokens: true })).getIds();
    const plain = (await tokenizer.encode(text, null, { addSpecialTokens: false })).getIds();
    out.push({
      withSpecial,
      plain,
      decoded: await tokenizer.decode(withSpecial, false),
      decodedSkipping: await tokenizer.decode(withSpecial, true),
    });
  }
  return out;
}

async function main() {
  const [assets, tokenizerPath, mode, ...rest] = process.argv.slice(2);
  const { Tokenizer } = require(path.join(assets, 'node_modules', 'tokenizers'));
  if (tokenizerPath === '--many') {
    const texts = JSON.parse(fs.readFileSync(mode, 'utf8'));
    const all = [];
    for (const file of rest) all.push(await answers(Tokenizer.fromFile(file), texts));
    process.stdout.write(JSON.stringify(all) + '\n');
    return;
  }
  const loadStart = process.hrtime.bigint();
  const tokenizer = Tokenizer.fromFile(tokenizerPath);
  const loadSeconds = Number(process.hrtime.bigint() - loadStart) / 1e9;

  if (mode === '--time') {
    const text = fs.readFileSync(rest[0], 'utf8');
    const repeats = Math.max(1, parseInt(rest[1] || '3', 10));
    const bytes = Buffer.byteLength(text, 'utf8');
    await tokenizer.encode(text, null, { addSpecialTokens: false }); // warm-up
    let best = Infinity;
    let count = 0;
    for (let i = 0; i < repeats; i++) {
      const start = process.hrtime.bigint();
      const enc = await tokenizer.encode(text, null, { addSpecialTokens: false });
      const seconds = Number(process.hrtime.bigint() - start) / 1e9;
      best = Math.min(best, seconds);
      count = enc.getIds().length;
    }
    process.stdout.write(JSON.stringify({ loadSeconds, bytes, tokens: count, mbPerSecond: bytes / 1e6 / best }) + '\n');
    return;
  }

  const texts = JSON.parse(fs.readFileSync(mode, 'utf8'));
  process.stdout.write(JSON.stringify(await answers(tokenizer, texts)) + '\n');
}

main().catch((e) => {
  process.stderr.write(String(e && e.stack ? e.stack : e) + '\n');
  process.exit(1);
});
