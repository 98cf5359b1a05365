// Module drive: the finance team's Drive tab. The page reads the chosen Drive folder itself with
// the user's own read-only Drive token; the service keeps the folder, its verdicts and what was
// imported, and receives the PDFs the page uploads to it.
(function () {
  'use strict';

  const { useState, useEffect, useRef } = React;

  const DRIVE_SCOPE = 'https://www.googleapis.com/auth/drive.readonly';
  const FOLDER_MIME = 'application/vnd.google-apps.folder';
  const DRIVE_API = 'https://www.googleapis.com/drive/v3/';
  const PAGE_SIZE = 200;

  const TOK_KEY = 'murva_drive_tok';
  const EXP_KEY = 'murva_drive_tok_exp';
  // The user the token was granted to: a token never serves another account of this window.
  const OWNER_KEY = 'murva_drive_tok_user';

  const isRecord = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);

  // A failure as one line: an Error, a token-client answer, or a native command's bare text.
  function errText(e, fallback) {
    if (typeof e === 'string') return e.trim() || fallback;
    if (e && typeof e.message === 'string' && e.message.trim()) return e.message;
    return fallback;
  }

  const NETWORK_TEXT = "Couldn't reach the network — check your connection and try again.";

  // A fetch that failed without an answer says so in plain words: the browser's own text ("Failed
  // to fetch") and the desktop's (an address and a library stage) tell the user nothing.
  async function netFetch(url, init) {
    try {
      return await fetch(url, init);
    } catch (e) {
      console.warn('request failed', url, e);
      throw new Error(NETWORK_TEXT);
    }
  }

  // ---- Drive token --------------------------------------------------------------------------

  function readSession(key) {
    try {
      return sessionStorage.getItem(key);
    } catch (e) {
      return null;
    }
  }

  function writeSession(key, value) {
    try {
      if (value === null) sessionStorage.removeItem(key);
      else sessionStorage.setItem(key, value);
    } catch (e) {
      // Without storage the token lives for this page only.
    }
  }

  const cache = {
    token: readSession(TOK_KEY) || '',
    exp: Number(readSession(EXP_KEY)) || 0,
    owner: readSession(OWNER_KEY) || '',
  };

  const ownerOf = (who) => {
    const u = who || {};
    const id = u.id !== undefined && u.id !== null && u.id !== '' ? u.id : u.email;
    return id === undefined || id === null ? '' : String(id);
  };

  function saveDriveToken(token, expiresIn, owner) {
    const seconds = Number(expiresIn) || 3000;
    cache.token = token;
    cache.exp = Date.now() + (seconds - 60) * 1000;
    cache.owner = owner;
    writeSession(TOK_KEY, token);
    writeSession(EXP_KEY, String(cache.exp));
    writeSession(OWNER_KEY, owner);
    return token;
  }

  function clearDriveToken() {
    cache.token = '';
    cache.exp = 0;
    cache.owner = '';
    writeSession(TOK_KEY, null);
    writeSession(EXP_KEY, null);
    writeSession(OWNER_KEY, null);
  }

  // Signing out leaves no Drive access behind for the next person at this window.
  function dropTokenWhenSignedOut() {
    let signedIn = true;
    try {
      signedIn = Boolean(localStorage.getItem('murva_token'));
    } catch (e) {
      // Unknown: keep it.
    }
    if (!signedIn && (cache.token || readSession(TOK_KEY))) clearDriveToken();
  }
  dropTokenWhenSignedOut();
  setInterval(dropTokenWhenSignedOut, 1000);

  async function getDriveToken(clientId, interactive, owner) {
    if (cache.token && owner && cache.owner === owner && cache.exp > Date.now()) return cache.token;
    if (isDesktopApp()) {
      // The desktop flow opens the system browser, which only a click of the user may do.
      if (!interactive) throw new Error('needs_interactive');
      const answer = await desktopGoogleOAuth('openid email ' + DRIVE_SCOPE);
      if (answer && answer.access_token) return saveDriveToken(answer.access_token, answer.expires_in, owner);
      throw new Error('no drive token');
    }
    const g = window.google;
    const oauth2 = g && g.accounts && g.accounts.oauth2;
    if (!oauth2 || typeof oauth2.initTokenClient !== 'function') {
      throw new Error('Google sign-in script not loaded yet');
    }
    return new Promise((resolve, reject) => {
      const client = oauth2.initTokenClient({
        client_id: clientId,
        scope: DRIVE_SCOPE,
        callback: (answer) => {
          if (answer && answer.access_token) resolve(saveDriveToken(answer.access_token, answer.expires_in, owner));
          else reject(answer || 'no token');
        },
        error_callback: (error) => reject(error || 'token error'),
      });
      client.requestAccessToken({ prompt: interactive ? 'select_account' : 'none' });
    });
  }

  // ---- Drive REST ---------------------------------------------------------------------------

  // A value inside a quoted Drive query term.
  const quoteTerm = (value) => "'" + String(value).replace(/\\/g, '\\\\').replace(/'/g, "\\'") + "'";

  // Every page of the listing: a folder is shown whole, never as a silent first part.
  async function driveList(token, q, fields) {
    const files = [];
    let pageToken = '';
    for (;;) {
      const url =
        DRIVE_API +
        'files?q=' +
        encodeURIComponent(q) +
        '&fields=' +
        encodeURIComponent('nextPageToken,files(' + fields + ')') +
        '&pageSize=' +
        PAGE_SIZE +
        '&orderBy=folder,name&supportsAllDrives=true&includeItemsFromAllDrives=true' +
        (pageToken ? '&pageToken=' + encodeURIComponent(pageToken) : '');
      const res = await netFetch(url, { headers: { Authorization: 'Bearer ' + token } });
      if (!res.ok) throw new Error('Drive list failed (' + res.status + ')');
      const answer = await res.json();
      if (isRecord(answer) && Array.isArray(answer.files)) files.push(...answer.files);
      const next = isRecord(answer) && typeof answer.nextPageToken === 'string' ? answer.nextPageToken : '';
      if (!next || next === pageToken) return files;
      pageToken = next;
    }
  }

  const listFolders = (token, parent) =>
    driveList(
      token,
      quoteTerm(parent) + " in parents and mimeType='" + FOLDER_MIME + "' and trashed=false",
      'id,name',
    );

  const listFiles = (token, folder) =>
    driveList(token, quoteTerm(folder) + ' in parents and trashed=false', 'id,name,mimeType,modifiedTime');

  async function driveDownload(token, fileId) {
    const res = await netFetch(DRIVE_API + 'files/' + encodeURIComponent(fileId) + '?alt=media&supportsAllDrives=true', {
      headers: { Authorization: 'Bearer ' + token },
    });
    if (!res.ok) throw new Error('Download failed (' + res.status + ')');
    return res.blob();
  }

  // ---- Service uploads ----------------------------------------------------------------------

  function pdfForm(file, blob) {
    const form = new FormData();
    form.append('file', new File([blob], file.name, { type: 'application/pdf' }));
    form.append('file_id', file.id);
    form.append('file_name', file.name);
    return form;
  }

  // Sent raw, like the debit-note upload: the bridge page turns the form into parts.
  const serviceAuth = () => ({ Authorization: 'Bearer ' + (localStorage.getItem('murva_token') || '') });

  async function classifyToMurva(file, blob, force) {
    const form = pdfForm(file, blob);
    form.append('modified_time', file.modifiedTime || '');
    if (force) form.append('force', 'true');
    const res = await netFetch('/api/drive/classify', { method: 'POST', headers: serviceAuth(), body: form });
    if (!res.ok) throw new Error('classify failed');
    return res.json();
  }

  async function ingestToMurva(file, blob) {
    const res = await netFetch('/api/drive/ingest', {
      method: 'POST',
      headers: serviceAuth(),
      body: pdfForm(file, blob),
    });
    if (res.ok) return res.json().catch(() => null);
    let detail = '';
    try {
      const body = await res.json();
      if (isRecord(body)) {
        if (typeof body.detail === 'string') detail = body.detail;
        else if (isRecord(body.detail) && typeof body.detail.message === 'string') detail = body.detail.message;
      }
    } catch (e) {
      // No JSON: the plain wording below.
    }
    throw new Error(detail || 'Import failed');
  }

  // ---- File kinds, sections, rows -----------------------------------------------------------

  const nameOf = (f) => String((f && f.name) || '');
  const mimeOf = (f) => String((f && f.mimeType) || '');

  const isPdf = (f) => mimeOf(f) === 'application/pdf' || /\.pdf$/i.test(nameOf(f));

  function fileKind(f) {
    if (isPdf(f)) return 'PDF';
    const mime = mimeOf(f).toLowerCase();
    const name = nameOf(f);
    if (/sheet|excel|spreadsheet/.test(mime) || /\.(xls|xlsx|csv)$/i.test(name)) return 'Excel';
    if (mime.indexOf('image/') !== -1 || /\.(png|jpe?g|gif|webp|tiff?)$/i.test(name)) return 'Image';
    return 'Other';
  }

  const GROUP_ORDER = [
    'debit_note',
    'credit_note',
    'invoice',
    'purchase_invoice',
    'sales_register',
    'bank_statement',
    'unrecognised',
    'unclassified',
    '__reading',
    '__other',
  ];

  const GROUP_TITLE = {
    debit_note: 'Debit notes',
    credit_note: 'Credit notes',
    invoice: 'Invoices',
    purchase_invoice: 'Purchase invoices',
    sales_register: 'Sales registers',
    bank_statement: 'Bank statements',
    unrecognised: 'Unrecognised',
    unclassified: 'Couldn’t read (retry)',
    __reading: 'Reading…',
    __other: 'Other files (view only)',
  };

  const IMPORTABLE = ['debit_note', 'invoice'];

  const UNREAD = { category: 'unclassified', ingestible: false, reason: 'could not read', retryable: true };

  // Each PDF is read once until it changes in Drive.
  function needsReading(file, stored) {
    if (!isPdf(file)) return false;
    if (!isRecord(stored)) return true;
    return String(stored.modified_time || '') !== String(file.modifiedTime || '');
  }

  function rowOf(file, verdict, beingRead, importedIds) {
    const pdf = isPdf(file);
    const imported = importedIds.indexOf(file.id) !== -1;
    const reading = Boolean(beingRead) || (pdf && !verdict && !imported);
    const ingestible = pdf && ((Boolean(verdict) && verdict.ingestible === true) || imported);
    const selectable = ingestible && !imported && !reading;
    let section;
    if (!pdf) section = '__other';
    else if (beingRead || (!verdict && !imported)) section = '__reading';
    else section = (verdict && verdict.category) || '__reading';
    return { file, verdict, pdf, imported, reading, ingestible, selectable, section };
  }

  function RowBadge({ row, onRetry }) {
    if (row.imported) {
      return (
        <span className="drv-pill drv-pill-done">
          <Ic.check />
          Imported
        </span>
      );
    }
    if (row.reading) {
      return (
        <span className="drv-pill drv-pill-reading">
          <span className="drv-dot drv-dot-amber" />
          Reading…
        </span>
      );
    }
    if (row.pdf && row.verdict && row.verdict.category === 'unclassified') {
      return (
        <button
          type="button"
          className="drv-pill drv-pill-retry"
          title={row.verdict.reason || ''}
          onClick={(e) => {
            // Inside the row's label: a click here must not toggle the row.
            e.preventDefault();
            e.stopPropagation();
            onRetry(row.file);
          }}
        >
          <Ic.refresh />
          Retry
        </button>
      );
    }
    if (row.selectable) return <span className="drv-pill drv-pill-done">Ready</span>;
    return <span className="drv-pill drv-pill-view">View only</span>;
  }

  function FileRow({ row, checked, onToggle, onRetry }) {
    const f = row.file;
    const when = f.modifiedTime ? new Date(f.modifiedTime) : null;
    const dim = !row.pdf || (!row.ingestible && !row.reading);
    return (
      <label
        data-file={f.id}
        className={
          'drv-row' + (checked ? ' drv-row-on' : '') + (dim ? ' drv-row-dim' : '') + (row.selectable ? ' drv-row-pick' : '')
        }
      >
        <input type="checkbox" checked={checked} disabled={!row.selectable} onChange={() => onToggle(f.id)} />
        <div className="drv-file-main">
          <div className="drv-file-name">{f.name}</div>
          <div className="tiny faint">
            {fileKind(f)}
            {when && !Number.isNaN(when.getTime()) ? ' · ' + when.toLocaleDateString() : ''}
          </div>
        </div>
        <RowBadge row={row} onRetry={onRetry} />
      </label>
    );
  }

  function Section({ id, rows, open, onFlip, selected, onToggle, onRetry }) {
    const importable = IMPORTABLE.indexOf(id) !== -1;
    return (
      <div className={'card drv-section' + (importable ? ' drv-section-import' : '')} data-section={id}>
        <button
          type="button"
          aria-expanded={open}
          onClick={onFlip}
          className={'drv-section-head' + (importable ? ' drv-section-head-import' : '')}
        >
          <Ic.chevron className={'chev' + (open ? ' chev-open' : '')} />
          <span className="bold">{GROUP_TITLE[id]}</span>
          <span className={'drv-pill drv-count' + (importable ? ' drv-count-import' : '')}>
            {rows.length}
          </span>
          {importable ? (
            <span className="tiny faint">
              {' · tap to select & import'}
            </span>
          ) : null}
          <span className="spacer" />
          <span className="tiny faint">
            {open ? 'Hide' : 'Show'}
          </span>
        </button>
        {open
          ? rows.map((row) => (
              <FileRow
                key={row.file.id}
                row={row}
                checked={Boolean(selected[row.file.id])}
                onToggle={onToggle}
                onRetry={onRetry}
              />
            ))
          : null}
      </div>
    );
  }

  // ---- Folder browser -----------------------------------------------------------------------

  const ROOT = { id: 'root', name: 'My Drive' };

  function FolderBrowser({ clientId, owner, onPick, onClose }) {
    const [path, setPath] = useState([ROOT]);
    const [folders, setFolders] = useState([]);
    const [loading, setLoading] = useState(false);
    const [err, setErr] = useState('');
    const current = path[path.length - 1];

    useEffect(() => {
      // Only the answer for the folder now shown may fill the list.
      let live = true;
      setLoading(true);
      setErr('');
      setFolders([]);
      getDriveToken(clientId, true, owner)
        .then((token) => listFolders(token, path[path.length - 1].id))
        .then(
          (list) => {
            if (live) setFolders(list);
          },
          (e) => {
            if (live) setErr(errText(e, 'Could not read Drive'));
          },
        )
        .then(() => {
          if (live) setLoading(false);
        });
      return () => {
        live = false;
      };
    }, [path]);

    return (
      <div role="dialog" aria-label="Choose your documents folder" className="drv-fb-layer">
        <div className="card drv-fb-card">
          <div className="row gap8 drv-fb-head">
            <div className="bold fs16">Choose your documents folder</div>
            <div className="spacer" />
            <button type="button" className="btn btn-sm btn-ghost" onClick={onClose}>
              Close
            </button>
          </div>
          <div className="tiny drv-fb-path" data-crumbs="">
            {path.map((p, i) => (
              <React.Fragment key={i}>
                {i > 0 ? ' / ' : null}
                <a
                  href="#"
                  className={'drv-crumb' + (i === path.length - 1 ? ' drv-crumb-here' : '')}
                  onClick={(e) => {
                    e.preventDefault();
                    setPath(path.slice(0, i + 1));
                  }}
                >
                  {p.name}
                </a>
              </React.Fragment>
            ))}
          </div>
          <div className="drv-fb-list">
            {loading ? <div className="tiny drv-fb-note">Loading…</div> : null}
            {!loading && err ? (
              <div className="hint drv-error" role="alert">
                <Ic.x />
                <span>{err}</span>
              </div>
            ) : null}
            {!loading && !err && folders.length === 0 ? (
              <div className="tiny drv-fb-empty">No sub-folders here.</div>
            ) : null}
            {!loading && !err
              ? folders.map((f) => (
                  <button
                    type="button"
                    key={f.id}
                    data-folder={f.id}
                    onClick={() => setPath([...path, { id: f.id, name: f.name }])}
                    className="drv-fb-row"
                  >
                    <Ic.folder />
                    <span className="drv-fb-name">{f.name}</span>
                    <span className="tiny faint">
                      open ›
                    </span>
                  </button>
                ))
              : null}
          </div>
          <div className="row drv-fb-foot">
            <div className="spacer" />
            <button
              type="button"
              className="btn btn-primary"
              disabled={current.id === ROOT.id}
              onClick={() => onPick({ id: current.id, name: current.name })}
            >
              Use “{current.name}”
            </button>
          </div>
        </div>
      </div>
    );
  }

  // ---- The Drive tab ------------------------------------------------------------------------

  // The service's side of the tab: the Google client to ask for a token, and the folder's status.
  function useDriveStatus() {
    const [clientId, setClientId] = useState('');
    const [status, setStatus] = useState(null);

    async function refreshStatus() {
      try {
        const next = await api.get('/api/drive/status');
        setStatus(next);
        return next;
      } catch (e) {
        return null;
      }
    }

    useEffect(() => {
      api.get('/api/auth/config').then(
        (config) => setClientId((config && config.google_client_id) || ''),
        () => {},
      );
      refreshStatus();
    }, []);

    return { clientId, status, refreshStatus };
  }

  // The folder's files as Drive lists them, and Murva's verdict on each, read one file at a time.
  function useFolderFiles({ clientId, owner, status }) {
    const [files, setFiles] = useState(null);
    const [verdicts, setVerdicts] = useState({});
    // The verdicts made in this view so far, for a load already running (it reads them between
    // files, while the state above only changes with the next render).
    const made = useRef({});
    const [reading, setReading] = useState({});
    const [busy, setBusy] = useState(false);
    const [err, setErr] = useState('');
    const [needsAuth, setNeedsAuth] = useState(false);

    async function classifyOne(token, file, force) {
      setReading((r) => ({ ...r, [file.id]: true }));
      let verdict;
      try {
        const blob = await driveDownload(token, file.id);
        const answer = await classifyToMurva(file, blob, force);
        // Stamped with the Drive time it was read at, as the service keeps it; a file that
        // could not be read has no stamp, so the next load tries it again.
        verdict = isRecord(answer) ? { ...answer, modified_time: file.modifiedTime || '' } : UNREAD;
      } catch (e) {
        verdict = UNREAD;
      }
      made.current = { ...made.current, [file.id]: verdict };
      setVerdicts(made.current);
      setReading((r) => {
        const next = { ...r };
        delete next[file.id];
        return next;
      });
    }

    async function loadFiles(st, interactive) {
      if (!st || !st.connected || !clientId) return;
      setBusy(true);
      setErr('');
      let token;
      try {
        token = await getDriveToken(clientId, interactive, owner);
      } catch (e) {
        setBusy(false);
        setNeedsAuth(true);
        return;
      }
      setNeedsAuth(false);
      try {
        const list = await listFiles(token, st.folder_id);
        setFiles(list);
        // The service's verdicts under the ones made here: a file classified in this view is
        // not read again by a refresh, whatever the status read then said.
        const stored = { ...(isRecord(st.classifications) ? st.classifications : {}), ...made.current };
        // One at a time, to spare the service.
        for (const f of list) {
          if (needsReading(f, stored[f.id])) await classifyOne(token, f, false);
        }
      } catch (e) {
        setErr(errText(e, 'Could not read folder'));
      }
      setBusy(false);
    }

    const connected = Boolean(status && status.connected);
    const folderId = connected ? status.folder_id : null;
    useEffect(() => {
      if (connected && clientId) loadFiles(status, false);
    }, [folderId, clientId]);

    async function retry(file) {
      if (!clientId) return;
      let token;
      try {
        token = await getDriveToken(clientId, true, owner);
      } catch (e) {
        setErr(errText(e, 'Retry failed'));
        return;
      }
      await classifyOne(token, file, true);
    }

    return { files, setFiles, verdicts, reading, busy, setBusy, err, setErr, needsAuth, folderId, loadFiles, retry };
  }

  function DriveError({ err }) {
    return (
      <div className="hint mb16 drv-error" role="alert">
        <Ic.x />
        <span>{err}</span>
      </div>
    );
  }

  // No folder chosen yet.
  function DriveConnect({ clientId, busy, err, onBrowse, browser }) {
    return (
      <div data-drive="connect" className="drv-connect">
        <div className="e-ic faint">
          <Ic.folder />
        </div>
        <div className="ph-title">Connect your Drive</div>
        <div className="ph-sub mt8 mb20">
          Pick the Google Drive folder that holds your documents. Murva will list them here so you can send your
          debit notes & sales invoices through for review.
        </div>
        <button type="button" className="btn btn-primary btn-lg" disabled={!clientId || busy} onClick={onBrowse}>
          <Ic.folder />
          Connect your Drive
        </button>
        {!clientId ? <div className="tiny mt12 faint">Google connection isn’t configured.</div> : null}
        {err ? (
          <div className="mt16">
            <DriveError err={err} />
          </div>
        ) : null}
        {browser}
      </div>
    );
  }

  function DriveHead({ folderName, onAccount, onBrowse }) {
    return (
      <div className="page-head">
        <div>
          <div className="ph-title">Documents from Drive</div>
          <div className="ph-sub">
            Folder: <b>{folderName || '—'}</b> · Murva reads each file; tap a section to open it.
          </div>
        </div>
        <div className="spacer" />
        <button type="button" className="btn btn-sm" title="Sign in with a different Google account" onClick={onAccount}>
          Change account
        </button>
        <button type="button" className="btn btn-sm" onClick={onBrowse}>
          <Ic.folder />
          Change folder
        </button>
      </div>
    );
  }

  // The token ran out or was never granted in this window: the folder stays chosen.
  function DriveReconnect({ folderName, busy, onShow }) {
    return (
      <div className="card card-pad mb16 drv-tint" data-card="reconnect">
        <div className="bold fs15">Show your documents</div>
        <div className="mt8 text2">
          Reconnect to Google Drive to load <b>{folderName || 'your folder'}</b> — your folder choice is saved.
        </div>
        <button type="button" className="btn btn-primary mt12" disabled={busy} onClick={onShow}>
          Show my documents
        </button>
      </div>
    );
  }

  function DriveStat({ value, label }) {
    return (
      <div className="drv-stat">
        <div className="serif24">{value}</div>
        <div className="tiny faint">{label}</div>
      </div>
    );
  }

  function DriveSummary({ rows, files, reading, busy, chosen, onImport, onRefresh }) {
    const ready = rows.filter((r) => r.ingestible && !r.imported).length;
    const readingCount = rows.filter((r) => reading[r.file.id]).length;
    return (
      <div className="card card-pad mb16 row gap16 drv-folder-bar" data-card="summary">
        <DriveStat value={ready} label="ready to import" />
        <DriveStat value={(files || []).length} label="files in folder" />
        {readingCount > 0 ? <DriveStat value={readingCount} label="Murva is reading…" /> : null}
        <div className="spacer" />
        <button type="button" className="btn btn-primary" disabled={busy || chosen.length === 0} onClick={onImport}>
          {busy ? 'Working…' : 'Import' + (chosen.length > 0 ? ' (' + chosen.length + ')' : '')}
        </button>
        <button type="button" className="btn btn-ghost" disabled={busy} onClick={onRefresh}>
          <Ic.refresh />
          Refresh
        </button>
      </div>
    );
  }

  function DriveDocs({ who }) {
    const owner = ownerOf(who);
    const { clientId, status, refreshStatus } = useDriveStatus();
    const folder = useFolderFiles({ clientId, owner, status });
    const { files, setFiles, reading, busy, setBusy, err, setErr, loadFiles } = folder;
    const [selected, setSelected] = useState({});
    const [browsing, setBrowsing] = useState(false);
    const [msg, setMsg] = useState('');
    const [open, setOpen] = useState({ debit_note: true, invoice: true });

    async function pickFolder(picked) {
      setBrowsing(false);
      setBusy(true);
      setErr('');
      setMsg('');
      const before = folder.folderId;
      try {
        await api.put('/api/drive/folder', { folder_id: picked.id, folder_name: picked.name });
      } catch (e) {
        setErr(errText(e, 'Could not save folder'));
        setBusy(false);
        return;
      }
      setFiles(null);
      setSelected({});
      setBusy(false);
      const next = await refreshStatus();
      // The same folder again starts no load of its own (its id did not change).
      if (next && next.connected && next.folder_id === before) loadFiles(next, false);
    }

    const importedIds = status && Array.isArray(status.ingested_file_ids) ? status.ingested_file_ids : [];
    const known = { ...(status && isRecord(status.classifications) ? status.classifications : {}), ...folder.verdicts };
    const rows = (files || []).map((f) => rowOf(f, known[f.id], reading[f.id], importedIds));
    const chosen = rows.filter((r) => r.selectable && selected[r.file.id]);

    async function importSelected() {
      if (chosen.length === 0) return;
      setBusy(true);
      setErr('');
      setMsg('');
      const sent = [];
      try {
        const token = await getDriveToken(clientId, true, owner);
        for (const row of chosen) {
          const blob = await driveDownload(token, row.file.id);
          await ingestToMurva(row.file, blob);
          sent.push(row.file.id);
        }
        const n = sent.length;
        setMsg(
          'Imported ' +
            n +
            (n === 1 ? ' document' : ' documents') +
            ' — now with Murva for review. If any issues or discrepancies, Murva will reach out here.',
        );
        setSelected({});
        await refreshStatus();
      } catch (e) {
        setErr('Imported ' + sent.length + '. ' + errText(e, 'Import stopped.'));
        // What went through is imported now: it must not be sent again with the rest.
        setSelected((s) => {
          const next = { ...s };
          for (const id of sent) delete next[id];
          return next;
        });
        await refreshStatus();
      }
      setBusy(false);
    }

    // The clicks that start service work: one at a time, once per click. A retry has a guard
    // per file.
    const [clicked] = useGuardedAction((step) => step());
    const [retryOnce] = useGuardedAction(folder.retry, (file) => file.id);

    const toggle = (id) => setSelected((s) => ({ ...s, [id]: !s[id] }));
    const flip = (id) => setOpen((o) => ({ ...o, [id]: !o[id] }));
    const folderName = (status && status.folder_name) || '';
    const browser = browsing ? (
      <FolderBrowser clientId={clientId} owner={owner} onPick={(f) => clicked(() => pickFolder(f))} onClose={() => setBrowsing(false)} />
    ) : null;

    if (status && status.connected === false) {
      return <DriveConnect clientId={clientId} busy={busy} err={err} onBrowse={() => setBrowsing(true)} browser={browser} />;
    }

    const groups = GROUP_ORDER.map((id) => [id, rows.filter((r) => r.section === id)]).filter(
      ([, list]) => list.length > 0,
    );
    return (
      <div data-drive="connected">
        <DriveHead
          folderName={folderName}
          onAccount={() => {
            clearDriveToken();
            setFiles(null);
            loadFiles(status, true);
          }}
          onBrowse={() => setBrowsing(true)}
        />
        {folder.needsAuth ? (
          <DriveReconnect folderName={folderName} busy={busy} onShow={() => clicked(() => loadFiles(status, true))} />
        ) : null}
        <DriveSummary
          rows={rows}
          files={files}
          reading={reading}
          busy={busy}
          chosen={chosen}
          onImport={() => clicked(importSelected)}
          onRefresh={() => clicked(() => loadFiles(status, true))}
        />
        {msg ? (
          <div className="card card-pad mb16 drv-tint drv-done" role="status">
            {msg}
          </div>
        ) : null}
        {err ? <DriveError err={err} /> : null}
        {busy && files === null ? <div className="empty e-s">Loading folder…</div> : null}
        {files && files.length === 0 ? <div className="empty e-s">This folder is empty.</div> : null}
        <div className="stack drv-list">
          {groups.map(([id, list]) => (
            <Section
              key={id}
              id={id}
              rows={list}
              open={Boolean(open[id])}
              onFlip={() => flip(id)}
              selected={selected}
              onToggle={toggle}
              onRetry={retryOnce}
            />
          ))}
        </div>
        {browser}
      </div>
    );
  }

  Object.assign(window, { DriveDocs });
})();
