// Records what the tests look at: policy violations and events received.
window.violations = [];
document.addEventListener('securitypolicyviolation', (e) => {
  window.violations.push({ directive: e.violatedDirective, blocked: e.blockedURI });
});
window.received = [];
window.record = (e) => window.received.push(e);
