// The session's recording: when the server records the session it says so to both ends with
// {"type": "rec", "on": true} (the device then shows its recording badge); the viewer shows it too.
export function attach(viewer) {
  const pill = document.getElementById('recorded');
  viewer.link.on('rec', (m) => {
    if (m.on === true) pill.hidden = false;
  });
  return {};
}
