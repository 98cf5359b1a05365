// Run by the native side in the bridge's world of whatever document the main frame holds: only a
// document of the app's origin, which always has the bridge, takes the event.
location.protocol + '//' + location.host === '__MURVA_APP_ORIGIN__' && window.__NATIVE_IPC__ &&
  window.__NATIVE_IPC__.event(__MURVA_EVENT_NAME__, __MURVA_EVENT_PAYLOAD__)
