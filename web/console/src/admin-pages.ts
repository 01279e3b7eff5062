// The administration pages, loaded when first opened so that the console's first
// load stays small.
export { DevicesPage } from "./admin/devices-page";
export { GetPage } from "./admin/get-page";
export { LinkPage } from "./admin/link-page";
export { MembersPage } from "./admin/members-page";
export { RolesPage } from "./admin/roles-page";
export { SecurityPage } from "./admin/security-page";
export { YourDataPage } from "./admin/your-data";

// The organization's settings and integration pages build on the pieces above, so
// they load through this chunk, each in a chunk of its own.
export const settingsPages = () => import("./settings-pages");
export const integrationPages = () => import("./integration-pages");
