// Stand-in for the dashboard script until the real one is in assets/.
'use strict';
const TOKEN = '__ZUB_TOKEN__';
