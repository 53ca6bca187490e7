// Every route of the console, each once: method, path pattern (see router.js), who may call it
// and the handler. Access "agent" needs a device's bearer token; "technician" a signed-in session
// (a signed-out browser asking for a page is sent to the sign-in page); "public" nothing beyond the
// handler's own checks. Method "WS" marks a WebSocket upgrade (websockets.js).
import * as agent from './agent-api.js';
import * as pages from './pages.js';
import * as sos from './sos-api.js';
import * as recordings from './recordings-api.js';
import * as technician from './technician-api.js';
import * as websockets from './websockets.js';

const route = (method, path, access, handler) => ({ method, path, access, handler });

export const routes = [
  // The agents' side.
  route('POST', '/api/agent/enroll', 'public', agent.enroll),
  route('POST', '/api/agent/checkin', 'agent', agent.checkin),
  route('POST', '/api/agent/script/event', 'agent', agent.scriptEvent),
  route('POST', '/api/agent/apps/event', 'agent', agent.appsEvent),
  route('POST', '/api/agent/files/event', 'agent', agent.fileEvent),
  route('POST', '/api/agent/updates/event', 'agent', agent.updatesEvent),
  route('POST', '/api/agent/updates/restart-event', 'agent', agent.restartEvent),
  route('POST', '/api/agent/discover/event', 'agent', agent.discoverEvent),
  route('GET', '/api/agent/files/run/:runId', 'agent', agent.fileForRun),
  route('GET', '/api/agent/update/:file', 'agent', agent.updateFile),
  route('WS', '/api/agent/ws', 'agent', websockets.controlChannel),
  // Authenticated by the session's single-use ticket (websockets.js).
  route('WS', '/api/agent/remote', 'public', websockets.remoteAgent),

  // The person's side of a support request: the download carries the invite; the support
  // program's connection gets a code (sos-api.js).
  route('GET', '/api/sos/download', 'public', sos.sosDownload),
  route('WS', '/api/sos/ws', 'public', sos.sosAgent),

  // The technicians' API.
  route('GET', '/api/session', 'public', technician.session),
  route('POST', '/api/session', 'public', technician.signIn),
  route('DELETE', '/api/session', 'public', technician.signOut),
  route('GET', '/api/devices', 'technician', technician.listDevices),
  route('GET', '/api/devices/:id', 'technician', technician.showDevice),
  route('DELETE', '/api/devices/:id', 'technician', technician.forgetDevice),
  route('POST', '/api/devices/:id/scripts', 'technician', technician.queueScript),
  route('POST', '/api/devices/:id/actions', 'technician', technician.sendAction),
  route('POST', '/api/devices/:id/remote', 'technician', technician.openRemote),
  route('GET', '/api/remote/:id', 'technician', technician.showRemote),
  route('WS', '/api/remote/:id/relay', 'technician', websockets.remoteViewer),
  route('GET', '/api/remote/:id/recording', 'technician', recordings.ofSession),
  route('POST', '/api/remote/:id/recording', 'technician', recordings.recordSession),
  route('GET', '/api/devices/:id/recordings', 'technician', recordings.list),
  route('GET', '/api/devices/:id/recordings/:rid', 'technician', recordings.show),
  route('GET', '/api/devices/:id/recordings/:rid/file', 'technician', recordings.file),
  route('GET', '/api/settings/recording', 'technician', recordings.settings),
  route('POST', '/api/settings/recording', 'technician', recordings.setSettings),
  route('POST', '/api/devices/:id/discover', 'technician', technician.queueDiscover),
  route('POST', '/api/devices/:id/watch', 'technician', technician.setWatch),
  route('GET', '/api/jobs/:id', 'technician', technician.showJob),
  route('GET', '/api/jobs/:id/events', 'technician', technician.jobEvents),
  route('POST', '/api/jobs/:id/cancel', 'technician', technician.cancelJob),
  route('GET', '/api/orgs', 'technician', technician.listOrgs),
  route('POST', '/api/orgs/:id(\\d+)/uninstall-protection', 'technician', technician.setUninstallProtection),
  route('GET', '/api/enroll-tokens', 'technician', technician.listEnrollTokens),
  route('POST', '/api/enroll-tokens', 'technician', technician.makeEnrollToken),
  route('POST', '/api/enroll-tokens/:id(\\d+)/revoke', 'technician', technician.revokeEnrollToken),
  route('GET', '/api/sos', 'technician', sos.listSos),
  route('POST', '/api/sos', 'technician', sos.makeSos),
  route('GET', '/api/sos/:id', 'technician', sos.showSos),
  route('POST', '/api/sos/:id/code', 'technician', sos.sosCode),
  route('POST', '/api/sos/:id/ask', 'technician', sos.sosAsk),
  route('POST', '/api/sos/:id/handover', 'technician', sos.sosHandover),
  route('POST', '/api/sos/:id/close', 'technician', sos.sosClose),
  route('WS', '/api/live', 'technician', websockets.liveFeed),

  // The pages.
  route('GET', '/', 'public', pages.home),
  route('GET', '/signin', 'public', pages.signIn),
  route('GET', '/devices', 'technician', pages.devices),
  route('GET', '/devices/:id([0-9a-f-]{36})', 'technician', pages.device),
  route('GET', '/enroll', 'technician', pages.enroll),
  route('GET', '/sos', 'technician', pages.sos),
  route('GET', '/remote/:id([0-9a-f-]{36})', 'technician', pages.remote),
  route('GET', '/static/*', 'public', pages.asset),
  route('GET', '/vendor/*', 'public', pages.vendor),
];
