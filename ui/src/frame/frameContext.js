// What the frame's parts share besides the workspace: which asset's file is being opened.
import { createContext, useContext } from 'react';

export const FrameContext = createContext(null);

// {workspace, openingId, setOpening}; only inside AppFrame.
export function useFrame() {
  const frame = useContext(FrameContext);
  if (!frame) throw new Error('The application frame is not mounted.');
  return frame;
}
