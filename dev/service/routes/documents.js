'use strict';
// Documents as the store reads them, and their source PDFs.

const { fail, binary } = require('../toolkit');
const { documentView } = require('../records');

module.exports = [
  {
    method: 'GET',
    path: '/api/documents',
    handle({ state, query, inScope }) {
      const size = Math.min(
        Math.max(Number.parseInt(query.get('page_size') || '50', 10) || 50, 1),
        200,
      );
      const page = Math.max(Number.parseInt(query.get('page') || '1', 10) || 1, 1);
      const docs = state.documents
        .filter((d) => inScope(d.biz))
        .sort((a, b) => String(b.createdAt || '').localeCompare(String(a.createdAt || '')));
      return {
        items: docs.slice((page - 1) * size, page * size).map((d) => documentView(d)),
        total: docs.length,
        page,
        page_size: size,
      };
    },
  },
  {
    method: 'GET',
    path: '/api/documents/{id}/pdf',
    handle({ state, params, inScope }) {
      const doc = state.document(params.id);
      const file = doc && inScope(doc.biz) ? state.files.get(String(doc.id)) : null;
      if (!file) fail(404, 'Not found');
      return binary(file.data, file.mime, {
        'Content-Disposition': `inline; filename="${file.name}"`,
        'Content-Security-Policy': "frame-ancestors 'self'",
        'X-Frame-Options': 'SAMEORIGIN',
      });
    },
  },
];
