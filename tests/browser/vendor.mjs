// Copies the pinned protobuf library that the page loads into the web folder
// (`npm run vendor` after changing its version in package.json), or, with
// --check, fails when the copy in the web folder is not that file.
import { readFileSync, writeFileSync, mkdirSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const from = join(here, 'node_modules/protobufjs/dist/protobuf.min.js');
const to = join(here, '../../Bin/Web/vendor/protobuf.min.js');

export function vendoredCopyIsCurrent() {
  try {
    return readFileSync(from).equals(readFileSync(to));
  } catch {
    return false;
  }
}

if (process.argv[1] === fileURLToPath(import.meta.url)) {
  if (process.argv.includes('--check')) {
    if (!vendoredCopyIsCurrent()) {
      console.error(`${to} is not the pinned ${from}; run npm run vendor`);
      process.exit(1);
    }
  } else {
    mkdirSync(dirname(to), { recursive: true });
    writeFileSync(to, readFileSync(from));
    console.log(`copied ${from} to ${to}`);
  }
}
