// Alerts while the page is open: the page compares each board of a journey with the one before
// and tells the passenger when the next train's platform is announced or changes, when it
// becomes 5 minutes late or more, or when it is cancelled. Each alert is a banner on the page
// that can be dismissed, and, once the passenger has asked for them with the Alerts button, a
// system notification too. Nothing is sent anywhere.
import { addAlert, serviceState } from './render.js';

const KEY = 'quorvane.alerts';
const LATE_MIN = 5;
const SHOWN = 2; // banners at once, the newest first: they cover the page

// What is compared of a journey's board: the service the card shows and the ones it passed over
// because they are cancelled. Built from the card's choice (chooseNext in render.js).
export function watchOf(pick) {
  if (!pick || pick.unavailable || pick.none) return null;
  const booked = (service) => String(service.std ?? service.sta ?? '').trim();
  const idOf = (service) => service.serviceID || `${service.kind} ${booked(service)}`;
  const shown = pick.service;
  return {
    id: shown ? idOf(shown) : null,
    booked: shown ? booked(shown) : '',
    platform: shown && shown.kind === 'train' && shown.platform ? String(shown.platform) : null,
    expected: shown ? String(shown.etd ?? shown.eta ?? '').trim() : '',
    late: shown ? (serviceState(shown).late ?? 0) : 0,
    cancelled: pick.skipped.map((passed) => ({ id: idOf(passed), booked: booked(passed), reason: passed.cancelReason || '' })),
  };
}

// The alerts for a journey between two boards, as sentences; none for a first board, or when
// the train shown before has simply left.
export function changesOf(before, after, route) {
  if (!before?.id || !after) return [];
  const gone = after.cancelled.find((passed) => passed.id === before.id);
  if (gone) {
    const next = after.id ? ` The next train is the ${after.booked}${after.platform ? ` from platform ${after.platform}` : ''}.` : '';
    return [`${route}: the ${before.booked} is cancelled.${next}`];
  }
  if (after.id !== before.id) return [];
  const out = [];
  if (after.platform && !before.platform) out.push(`${route}: the ${after.booked} leaves from platform ${after.platform}.`);
  else if (after.platform && after.platform !== before.platform) out.push(`${route}: platform change, the ${after.booked} now leaves from platform ${after.platform}, not ${before.platform}.`);
  if (after.late >= LATE_MIN && before.late < LATE_MIN) out.push(`${route}: the ${after.booked} is now ${after.late} min late, expected ${after.expected}.`);
  return out;
}

export const alertsOn = () => {
  try {
    return localStorage.getItem(KEY) === 'on';
  } catch {
    return false;
  }
};

function setAlertsOn(on) {
  try {
    if (on) localStorage.setItem(KEY, 'on');
    else localStorage.removeItem(KEY);
  } catch {
    // Not kept: the alerts stay as they are for this page.
  }
}

// The Alerts button: on, it asks for permission to notify (on this tap, never before); off, the
// page keeps its banners only. Returns a sentence for the passenger when notifications cannot be.
export async function toggleAlerts() {
  if (alertsOn()) {
    setAlertsOn(false);
    return 'Alerts are off. Changes still show on this page while it is open.';
  }
  setAlertsOn(true);
  if (!('Notification' in self)) return 'This browser cannot show notifications: alerts show on this page while it is open.';
  const permission = Notification.permission === 'default' ? await Notification.requestPermission() : Notification.permission;
  if (permission !== 'granted') return 'Notifications are blocked for this site in the browser’s settings: alerts show on this page while it is open.';
  return 'Alerts are on: you will be told of platform changes, delays and cancellations while this page is open.';
}

// A banner for each alert, newest first, and a system notification when they are on.
export function raise(box, texts) {
  for (const text of texts) {
    addAlert(box, text, SHOWN);
    if (alertsOn() && self.Notification?.permission === 'granted') notify(text);
  }
}

function notify(text) {
  const options = { body: text, icon: 'icon.svg', tag: text };
  try {
    new Notification('Quorvane', options);
  } catch {
    // Where pages may not notify themselves (Android), the service worker does.
    navigator.serviceWorker?.ready.then((worker) => worker.showNotification('Quorvane', options)).catch(() => {});
  }
}
