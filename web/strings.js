// The support window's texts, by key.
'use strict';
window.VQ_STRINGS = Object.freeze({
  product: 'Velmarquin',
  privacy: 'Privacy policy',
  notices: 'Open-source notices',
  'start.giveHelp': 'Give help',
});
