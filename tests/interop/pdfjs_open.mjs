// Opens a PDF with pdf.js as the interop scripts read it: no canvas, no image decoder of the
// platform (pdf.js decodes every image itself), stopping at the first error.
import { readFileSync } from "node:fs";
import { getDocument } from "pdfjs-dist/legacy/build/pdf.mjs";

export async function openPdf(path, fail) {
  try {
    return await getDocument({
      data: new Uint8Array(readFileSync(path)),
      verbosity: 0,
      isOffscreenCanvasSupported: false,
      isImageDecoderSupported: false,
      stopAtErrors: true,
    }).promise;
  } catch (e) {
    fail(`${path}: pdf.js cannot open it: ${e.message}`);
  }
}
