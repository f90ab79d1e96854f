// Where an Archive keeps its packages, as the pages word it: the storage summary and the volume label
// of a storage path, in both the Windows forms and the removable-media folders of Linux and macOS.

export const READ_ONLY_TEXT =
  'This drive is read-only, so a Kestreled package cannot be saved there. Choose a folder on this PC that you can save to.';
export const THIS_COMPUTER = 'This computer';
export const PACKAGE_FOLDER = 'KestrelVault Archive';
const UNKNOWN_DEFAULT_FOLDER = 'The Archive folder on this computer';

const EXTENDED_UNC = /^\\\\\?\\UNC\\([^\\/]+)[\\/]([^\\/]+)/i;
const EXTENDED_DRIVE = /^\\\\\?\\(?=[A-Za-z]:)/;
const NETWORK = /^\\\\([^\\/?][^\\/]*)[\\/]([^\\/]+)/;
const DRIVE = /^([A-Za-z]):[\\/]/;
// Removable-media folders: /media/<user>/<label>, /run/media/<user>/<label>, /mnt/<label>, /Volumes/<label>.
const REMOVABLE = /^(\/(?:media|run\/media)\/[^/]+\/([^/]+)|\/(?:mnt|Volumes)\/([^/]+))(?:\/|$)/;

// {key, label} of the volume a path lies on; null for the system's own disks (and for anything else).
function volumeOf(path) {
  const extendedUnc = EXTENDED_UNC.exec(path);
  if (extendedUnc) return networkVolume(extendedUnc[1], extendedUnc[2]);
  const plain = path.replace(EXTENDED_DRIVE, '');
  const network = NETWORK.exec(plain);
  if (network) return networkVolume(network[1], network[2]);
  const drive = DRIVE.exec(plain);
  if (drive) {
    const letter = `${drive[1].toUpperCase()}:`;
    return { key: letter, label: letter };
  }
  const removable = REMOVABLE.exec(plain);
  if (removable) return { key: removable[1], label: removable[2] ?? removable[3] };
  return null;
}

function networkVolume(server, share) {
  // A share is always named, even when the default folder lies on it.
  return { key: null, label: `\\\\${server}\\${share}` };
}

// The label of the volume `storagePath` lies on; "This computer" on the default folder's drive or
// removable volume, and on the system's own disks.
export function volumeLabel(storagePath, defaultFolder) {
  const volume = volumeOf(storagePath);
  if (!volume) return THIS_COMPUTER;
  const home = typeof defaultFolder === 'string' ? volumeOf(defaultFolder.trim()) : null;
  return volume.key !== null && home?.key === volume.key ? THIS_COMPUTER : volume.label;
}

// {storage, directory, offline, readOnly, packageFolder} of `archive`, given the default Archive folder
// (null when unknown).
export function storageSummary(archive, defaultFolder) {
  const path = typeof archive?.storagePath === 'string' ? archive.storagePath.trim() : '';
  if (!path) {
    return {
      storage: THIS_COMPUTER,
      directory: defaultFolder || UNKNOWN_DEFAULT_FOLDER,
      offline: false,
      readOnly: false,
      packageFolder: null,
    };
  }
  const offline = archive.driveOnline === false;
  return {
    storage: volumeLabel(path, defaultFolder),
    directory: path,
    offline,
    readOnly: !offline && archive.storageWritable === false,
    packageFolder: PACKAGE_FOLDER,
  };
}
