const kind = new URLSearchParams(location.search).get('kind') || 'normal';
document.body.className = kind;
document.getElementById('name').textContent = {
  normal: 'Normal window',
  'on-top': 'Always on top',
  overlay: 'Overlay: frameless, translucent, click-through',
}[kind];
