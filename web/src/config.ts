/** The support contact shown on the forced-update screen and in Settings (a build setting). */
export const SUPPORT_CONTACT: string = import.meta.env.VITE_CORVEL_SUPPORT_CONTACT ?? "support@corvel.studio";
