'use strict';
// Small single-page PDFs (Helvetica text lines) for the documents' media paths.

// The base-14 fonts cover Latin-1 only; keep the text to printable ASCII.
function pdfText(s) {
  return String(s)
    .replace(/[\u2013\u2014]/g, '-')
    .replace(/\u20b9/g, 'Rs. ')
    .replace(/[^\x20-\x7e]/g, '?')
    .replace(/[\\()]/g, '\\$&');
}

// lines: texts, top to bottom; a line starting with "# " is set large.
function makePdf(lines) {
  let y = 800;
  const ops = ['BT'];
  for (const line of lines) {
    const big = line.startsWith('# ');
    const size = big ? 16 : 10;
    y -= big ? 24 : 15;
    ops.push(`/F1 ${size} Tf 1 0 0 1 50 ${y} Tm (${pdfText(big ? line.slice(2) : line)}) Tj`);
  }
  ops.push('ET');
  const content = ops.join('\n');
  const objects = [
    '<< /Type /Catalog /Pages 2 0 R >>',
    '<< /Type /Pages /Kids [3 0 R] /Count 1 >>',
    '<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] ' +
      '/Resources << /Font << /F1 4 0 R >> >> /Contents 5 0 R >>',
    '<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>',
    `<< /Length ${Buffer.byteLength(content, 'latin1')} >>\nstream\n${content}\nendstream`,
  ];
  let out = '%PDF-1.4\n';
  const offsets = [];
  objects.forEach((body, i) => {
    offsets.push(Buffer.byteLength(out, 'latin1'));
    out += `${i + 1} 0 obj\n${body}\nendobj\n`;
  });
  const xref = Buffer.byteLength(out, 'latin1');
  out += `xref\n0 ${objects.length + 1}\n0000000000 65535 f \n`;
  for (const off of offsets) out += `${String(off).padStart(10, '0')} 00000 n \n`;
  out += `trailer\n<< /Size ${objects.length + 1} /Root 1 0 R >>\nstartxref\n${xref}\n%%EOF\n`;
  return Buffer.from(out, 'latin1');
}

module.exports = { makePdf };
