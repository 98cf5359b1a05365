'use strict';
// node formdata.js CONTENT_TYPE BODY_B64
// Prints the form as Node's own parser (Response.formData()) reads it, as JSON: a list of
// [name, text] for text fields and [name, {filename, type, b64}] for files, or {error} when the
// parser refuses the body.

const [contentType, bodyB64] = process.argv.slice(2);

async function main() {
  let form;
  try {
    const body = Buffer.from(bodyB64, 'base64');
    form = await new Response(body, { headers: { 'content-type': contentType } }).formData();
  } catch (e) {
    return { error: e.message };
  }
  const out = [];
  for (const [name, value] of form) {
    if (typeof value === 'string') {
      out.push([name, value]);
    } else {
      const b64 = Buffer.from(await value.arrayBuffer()).toString('base64');
      out.push([name, { filename: value.name, type: value.type, b64 }]);
    }
  }
  return out;
}

main().then((result) => process.stdout.write(JSON.stringify(result)));
