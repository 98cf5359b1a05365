'use strict';
// Records as the client reads them, computed from the stored ones.

// SLA figures count from the service's clock at the moment of the answer.
// Wall-clock seconds stand in for working seconds here.
function slaView(sla, now = Date.now()) {
  const out = { ...sla, serverNow: new Date(now).toISOString() };
  if (sla.state === 'running' && !sla.paused) {
    const left = Math.round((Date.parse(sla.deadlineAt) - now) / 1000);
    if (left > 0) {
      out.remainingSeconds = left;
    } else {
      out.state = 'breached';
      out.remainingSeconds = 0;
      out.overdueSeconds = -left;
    }
  } else if (sla.state === 'breached') {
    out.remainingSeconds = 0;
    out.overdueSeconds = Math.max(0, Math.round((now - Date.parse(sla.deadlineAt)) / 1000));
  }
  return out;
}

// A document of the list: the credit-note detail's accounting and history stay out.
function documentView(doc, now = Date.now()) {
  const { accounting, history, ...view } = doc;
  if (view.sla) view.sla = slaView(view.sla, now);
  return view;
}

module.exports = { slaView, documentView };
