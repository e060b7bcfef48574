// Reads each page of a PDF through pdf.js, takes the decoded pixels of the image that the page
// paints and compares them with the PBM file given for that page, in order; the PDF must have
// as many pages as PBM files are given.
//
//   node pdfjs_pixels.mjs FILE.pdf PAGE1.pbm [PAGE2.pbm ...]
//
// Exit status: 0 the pixels are identical, 1 they differ (the first differences are printed),
// 2 the PDF or a PBM could not be read.
import { readFileSync } from "node:fs";
import { getDocument, OPS, ImageKind } from "pdfjs-dist/legacy/build/pdf.mjs";

function fail(message) {
  console.error(`pdfjs_pixels: ${message}`);
  process.exit(2);
}

// PBM, P1 or P4, into one byte per pixel (1 = black).
function readPbm(path) {
  const bytes = readFileSync(path);
  let at = 0;
  const token = () => {
    for (;;) {
      while (at < bytes.length && /\s/.test(String.fromCharCode(bytes[at]))) at++;
      if (bytes[at] !== 0x23) break;  // '#' comment to the end of the line
      while (at < bytes.length && bytes[at] !== 0x0a) at++;
    }
    const start = at;
    while (at < bytes.length && !/\s/.test(String.fromCharCode(bytes[at]))) at++;
    return bytes.subarray(start, at).toString("latin1");
  };
  const magic = token();
  if (magic !== "P1" && magic !== "P4") fail(`${path}: not a PBM file`);
  const width = Number(token());
  const height = Number(token());
  if (!(width > 0 && height > 0)) fail(`${path}: bad PBM size`);
  const pixels = new Uint8Array(width * height);
  if (magic === "P4") {
    at++;  // the single whitespace after the height
    const rowBytes = Math.ceil(width / 8);
    if (bytes.length - at < rowBytes * height) fail(`${path}: PBM data cut short`);
    for (let y = 0; y < height; y++) {
      for (let x = 0; x < width; x++) {
        pixels[y * width + x] = (bytes[at + y * rowBytes + (x >> 3)] >> (7 - (x & 7))) & 1;
      }
    }
  } else {
    let i = 0;
    while (i < pixels.length && at < bytes.length) {
      const c = bytes[at++];
      if (c === 0x30 || c === 0x31) pixels[i++] = c - 0x30;
    }
    if (i < pixels.length) fail(`${path}: PBM data cut short`);
  }
  return { width, height, pixels };
}

// The image object as pdf.js hands it to its canvas code, into one byte per pixel (1 = black).
function imagePixels(image) {
  const { width, height, kind, data } = image;
  if (!data) fail("the image came back without pixel data (as a bitmap?)");
  const pixels = new Uint8Array(width * height);
  if (kind === ImageKind.GRAYSCALE_1BPP) {
    // Rows padded to whole bytes; the samples are DeviceGray, so 0 is black.
    const rowBytes = Math.ceil(width / 8);
    for (let y = 0; y < height; y++) {
      for (let x = 0; x < width; x++) {
        const bit = (data[y * rowBytes + (x >> 3)] >> (7 - (x & 7))) & 1;
        pixels[y * width + x] = bit ^ 1;
      }
    }
  } else if (kind === ImageKind.RGB_24BPP || kind === ImageKind.RGBA_32BPP) {
    const step = kind === ImageKind.RGB_24BPP ? 3 : 4;
    for (let i = 0; i < width * height; i++) pixels[i] = data[i * step] < 128 ? 1 : 0;
  } else {
    fail(`unknown image kind ${kind}`);
  }
  return pixels;
}

const [pdfPath, ...pbmPaths] = process.argv.slice(2);
if (!pdfPath || pbmPaths.length === 0) {
  fail("usage: node pdfjs_pixels.mjs FILE.pdf PAGE1.pbm [PAGE2.pbm ...]");
}

let doc;
try {
  doc = await getDocument({
    data: new Uint8Array(readFileSync(pdfPath)),
    verbosity: 0,
    isOffscreenCanvasSupported: false,
    isImageDecoderSupported: false,
    stopAtErrors: true,
  }).promise;
} catch (e) {
  fail(`${pdfPath}: pdf.js cannot open it: ${e.message}`);
}
if (doc.numPages !== pbmPaths.length) {
  fail(`${pdfPath}: ${doc.numPages} pages, expected ${pbmPaths.length}`);
}

// Compares page `number` (from 1) with the PBM; returns 0 when identical, 1 when not.
async function comparePage(number, pbmPath) {
  const expected = readPbm(pbmPath);
  const page = await doc.getPage(number);
  const ops = await page.getOperatorList();
  const at = ops.fnArray.indexOf(OPS.paintImageXObject);
  if (at < 0) fail(`${pdfPath}: page ${number} paints no image`);
  const objId = ops.argsArray[at][0];
  // Large or shared images live in the document's common objects.
  const store = objId.startsWith("g_") ? page.commonObjs : page.objs;
  const image = await new Promise((resolve) => store.get(objId, resolve));
  if (!image) fail(`${pdfPath}: pdf.js could not decode the image of page ${number}`);
  if (image.width !== expected.width || image.height !== expected.height) {
    console.error(`page ${number}: size ${image.width}x${image.height}, ` +
                  `expected ${expected.width}x${expected.height}`);
    return 1;
  }
  const got = imagePixels(image);
  let differ = 0;
  for (let i = 0; i < got.length; i++) {
    if (got[i] !== expected.pixels[i]) {
      if (differ < 5) {
        const x = i % expected.width, y = Math.floor(i / expected.width);
        console.error(`page ${number}: pixel (${x}, ${y}): ${got[i]}, expected ${expected.pixels[i]}`);
      }
      differ++;
    }
  }
  if (differ) {
    console.error(`page ${number}: ${differ} of ${got.length} pixels differ`);
    return 1;
  }
  return 0;
}

let status = 0;
for (let i = 0; i < pbmPaths.length; i++) status |= await comparePage(i + 1, pbmPaths[i]);
await doc.destroy();
process.exit(status);
