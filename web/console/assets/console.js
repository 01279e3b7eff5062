// The technician console's entry.
'use strict';
(function () {
  const root = document.getElementById('root');
  const heading = document.createElement('h1');
  heading.textContent = 'Velmarquin';
  root.append(heading);
})();
