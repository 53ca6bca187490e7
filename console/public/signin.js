import { api, showError } from './common.js';

const form = document.getElementById('signin');
const message = document.getElementById('message');

form.addEventListener('submit', async (e) => {
  e.preventDefault();
  const button = form.querySelector('button');
  button.disabled = true;
  try {
    await api('POST', '/api/session', { password: form.password.value });
    location.assign('/devices');
  } catch (err) {
    showError(message, err);
    form.password.select();
  } finally {
    button.disabled = false;
  }
});
