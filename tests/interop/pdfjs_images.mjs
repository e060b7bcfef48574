// Reads every page of a PDF through pdf.js and compares the pixels of each image that a page
// paints, in order, with the image files that `pdfimages -p FILE.pdf PREFIX` wrote
// (PREFIX-PPP-NNN.pbm, .pgm or .ppm).
//
//   node pdfjs_images.mjs FILE.pdf PREFIX
//
// Both sides become one RGB triple a pixel: a PBM's 1 is black; pdf.js's 1-bit grey rows hold the
// samples after /Decode (1 = white). An image mask becomes black where it paints: pdf.js hands it
// over with 0 where it paints, pdfimages writes it with 1 there. pdfimages writes a two-colour
// Indexed image as a PBM even when its colours are not black and white, so a colour image of
// pdf.js's that poppler wrote as a PBM is compared as dark (luma below 128) and light.
//
// Exit status: 0 every image is the same, 1 some differ (each is named), 2 a file could not be
// read.
import { readFileSync, readdirSync } from "node:fs";
import { basename, dirname, join } from "node:path";
import { OPS, ImageKind } from "pdfjs-dist/legacy/build/pdf.mjs";
import { openPdf } from "./pdfjs_open.mjs";

function fail(message) {
  console.error(`pdfjs_images: ${message}`);
  process.exit(2);
}

const isSpace = (c) => c === 0x20 || (c >= 0x09 && c <= 0x0d);

// P4, P5 or P6 (8-bit) into RGB triples.
function readPnm(path) {
  const bytes = readFileSync(path);
  let at = 0;
  const token = () => {
    for (;;) {
      while (at < bytes.length && isSpace(bytes[at])) at++;
      if (bytes[at] !== 0x23) break;
      while (at < bytes.length && bytes[at] !== 0x0a) at++;
    }
    const start = at;
    while (at < bytes.length && !isSpace(bytes[at])) at++;
    return bytes.subarray(start, at).toString("latin1");
  };
  const magic = token();
  const width = Number(token());
  const height = Number(token());
  if (magic !== "P4") token();  // maxval: pdfimages writes 255
  at++;
  const rgb = new Uint8Array(width * height * 3);
  for (let i = 0; i < width * height; i++) {
    const x = i % width, y = Math.floor(i / width);
    let r, g, b;
    if (magic === "P4") {
      const bit = (bytes[at + y * Math.ceil(width / 8) + (x >> 3)] >> (7 - (x & 7))) & 1;
      r = g = b = bit ? 0 : 255;
    } else if (magic === "P5") {
      r = g = b = bytes[at + i];
    } else if (magic === "P6") {
      [r, g, b] = bytes.subarray(at + 3 * i, at + 3 * i + 3);
    } else {
      fail(`${path}: not a PBM, PGM or PPM file`);
    }
    rgb.set([r, g, b], 3 * i);
  }
  return { width, height, rgb, bilevel: magic === "P4" };
}

// A pdf.js image object into RGB triples.
function imageRgb(image, isMask) {
  const { width, height, kind, data } = image;
  if (!data) fail("an image came back without pixel data (as a bitmap?)");
  const rgb = new Uint8Array(width * height * 3);
  const rowBytes = Math.ceil(width / 8);
  for (let i = 0; i < width * height; i++) {
    const x = i % width, y = Math.floor(i / width);
    if (isMask || kind === ImageKind.GRAYSCALE_1BPP) {
      const bit = (data[y * rowBytes + (x >> 3)] >> (7 - (x & 7))) & 1;
      rgb.fill(bit ? 255 : 0, 3 * i, 3 * i + 3);
    } else if (kind === ImageKind.RGB_24BPP) {
      rgb.set(data.subarray(3 * i, 3 * i + 3), 3 * i);
    } else if (kind === ImageKind.RGBA_32BPP) {
      rgb.set(data.subarray(4 * i, 4 * i + 3), 3 * i);
    } else {
      fail(`unknown image kind ${kind}`);
    }
  }
  return rgb;
}

const [pdfPath, prefix] = process.argv.slice(2);
if (!pdfPath || !prefix) fail("usage: node pdfjs_images.mjs FILE.pdf PREFIX");

// pdfimages' files by page, in its order.
const popplerFiles = new Map();
const stem = basename(prefix);
for (const name of readdirSync(dirname(prefix)).sort()) {
  const match = name.match(/^(.*)-(\d{3,})-(\d{3,})\.p[bgp]m$/);
  if (!match || match[1] !== stem) continue;
  const page = Number(match[2]);
  if (!popplerFiles.has(page)) popplerFiles.set(page, []);
  popplerFiles.get(page).push(join(dirname(prefix), name));
}

const doc = await openPdf(pdfPath, fail);

let status = 0;
let compared = 0;
for (let number = 1; number <= doc.numPages; number++) {
  const page = await doc.getPage(number);
  const ops = await page.getOperatorList();
  const expected = popplerFiles.get(number) ?? [];
  let index = 0;
  for (let op = 0; op < ops.fnArray.length; op++) {
    const fn = ops.fnArray[op];
    if (fn !== OPS.paintImageXObject && fn !== OPS.paintImageMaskXObject) continue;
    const isMask = fn === OPS.paintImageMaskXObject;
    const objId = isMask ? ops.argsArray[op][0].data : ops.argsArray[op][0];
    const store = objId.startsWith("g_") ? page.commonObjs : page.objs;
    const image = await new Promise((resolve) => store.get(objId, resolve));
    if (!image) fail(`page ${number}: pdf.js could not decode image ${index + 1}`);
    const what = `page ${number} image ${index + 1}`;
    if (index >= expected.length) {
      console.error(`${what}: pdfimages extracted no such image`);
      status = 1;
      index++;
      continue;
    }
    const poppler = readPnm(expected[index++]);
    if (image.width !== poppler.width || image.height !== poppler.height) {
      const sizes = `${image.width}x${image.height}, poppler ${poppler.width}x${poppler.height}`;
      console.error(`${what}: ${sizes}`);
      status = 1;
      continue;
    }
    const got = imageRgb(image, isMask);
    if (poppler.bilevel) {
      for (let i = 0; i < got.length; i += 3) {
        const luma = 0.299 * got[i] + 0.587 * got[i + 1] + 0.114 * got[i + 2];
        got.fill(luma < 128 ? 0 : 255, i, i + 3);
      }
    }
    let differ = 0;
    for (let i = 0; i < got.length; i++) if (got[i] !== poppler.rgb[i]) differ++;
    if (differ) {
      console.error(`${what}: ${differ} of ${got.length} sample values differ from poppler's`);
      status = 1;
    }
    compared++;
  }
  if (index < expected.length) {
    const counts = `pdf.js paints ${index} images, pdfimages extracted ${expected.length}`;
    console.error(`page ${number}: ${counts}`);
    status = 1;
  }
}
await doc.destroy();
if (compared === 0) fail(`${pdfPath}: no image compared`);
process.exit(status);
