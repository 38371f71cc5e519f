// The three typefaces, Latin subset, WOFF2 with WOFF as fallback.
import "@fontsource/geist/latin-400.css";
import "@fontsource/geist/latin-500.css";
import "@fontsource/geist/latin-600.css";
import "@fontsource/geist-mono/latin-400.css";
import "@fontsource/geist-mono/latin-500.css";
import "@fontsource/geist-mono/latin-600.css";
import "@fontsource/doto/latin-800.css";
import "@fontsource/doto/latin-900.css";
