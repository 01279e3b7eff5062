// The indicator bar shown while a session runs.
'use strict';
